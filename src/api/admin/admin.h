// The "/pbx" route group of the API.
#pragma once

#include "http_server/engine.h"

namespace admin {

// Creates the route group "/pbx" behind basic authentication over the accounts table and
// registers its routes: the PMS link, then GET "/vtiger/lookup", then the Zoho token
// routes. With no account configured it logs one error line and the group refuses every
// request with 401. Returns the group (the engine owns it).
http_server::RouterGroup& AddRouter(http_server::Engine& engine);

// What the HTTP server runs at start (see http_server::SetRouteRegistrar): loads the
// accounts (AddAuth, VtigerAddAuth, ZohoAddAuth), then AddRouter.
void Install(http_server::Engine& engine);

}  // namespace admin
