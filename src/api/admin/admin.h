#pragma once
#include "http_server/context.h"

namespace admin {
// Creates the route group "/pbx" behind basic authentication and registers its routes:
// the PMS link, then GET "/vtiger/lookup", then the Zoho token routes.
void AddRouter();
}  // namespace admin
