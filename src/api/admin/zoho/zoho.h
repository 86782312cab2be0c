#pragma once
#include "http_server/context.h"

namespace zoho {
// Registers POST "/zoho/gettoken" and "/zoho/refresh-token" on the "/pbx" group.
void AddRouter(http_server::RouterGroup& group);
}  // namespace zoho
