// The "/pbx" route group of the API.
#pragma once

#include "http_server/engine.h"

namespace ami {
class ActionSender;
}
namespace httpclient {
class Engine;
}

namespace admin {

// What the routes use, owned by the application and outliving the routes.
struct Parts {
  // The AMI session's actions (click-to-dial); "not connected" while there is none.
  ami::ActionSender& ami;
  // The engine of the CRM requests the API relays (vtiger look-up, Zoho tokens and
  // click-to-dial registration), apart from the CRM feeds' engine.
  httpclient::Engine& crm_requests;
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
