// The "/pbx" route group of the API.
#pragma once

#include "api/admin/charpmslink/charpmslink.h"
#include "http_server/engine.h"
#include "storage/mysql/mysql.h"

namespace admin {

// What the "/pbx" routes use; every part must outlive them.
struct Parts {
  mysql::Engine& db;
  charpmslink::WakeupResults& wakeup_results;
};

// Creates the route group "/pbx" behind basic authentication over the accounts table and
// registers its routes: the PMS link, then GET "/vtiger/lookup", then the Zoho token
// routes. With no account configured it logs one error line and the group refuses every
// request with 401. Returns the group (the engine owns it).
http_server::RouterGroup& AddRouter(http_server::Engine& engine, const Parts& parts);

// What the HTTP server runs at start (see http_server::SetRouteRegistrar): loads the
// accounts (AddAuth, VtigerAddAuth, ZohoAddAuth), then AddRouter.
void Install(http_server::Engine& engine, const Parts& parts);

}  // namespace admin
