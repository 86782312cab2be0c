// The "/pbx" route group of the API.
#pragma once

#include "api/admin/auth/auth.h"
#include "api/admin/charpmslink/charpmslink.h"
#include "http_server/engine.h"
#include "http_server/security.h"
#include "storage/mysql/mysql.h"

namespace ami {
class ActionSender;
}
namespace httpclient {
class Engine;
}
namespace clicktodial {
class Limits;
}

namespace admin {

// What the API's routes use, owned by the server's owner and outliving the HTTP server.
struct Parts {
  mysql::Engine& db;
  charpmslink::WakeupResults& wakeup_results;
  // The PMS link's room locks and pending collections.
  charpmslink::LinkState& pms_link;
  const auth::Accounts& accounts;
  // Failed sign-ins per source address, shared with every other way in.
  http_server::SignInGuard& guard;
  // Whether the API port speaks TLS (click-to-dial's registration then asks for https).
  bool serves_tls = false;
  // The AMI session's actions (click-to-dial); "not connected" while there is none.
  ami::ActionSender& ami;
  // The engine of the CRM requests the API relays (vtiger look-up, Zoho tokens and
  // click-to-dial registration), apart from the CRM feeds' engine.
  httpclient::Engine& crm_requests;
  // Click-to-dial's rate limits.
  clicktodial::Limits& call_limits;
};

// Creates the route group "/pbx" behind basic authentication over the accounts and
// registers its routes: the PMS link, then GET "/vtiger/lookup", then the Zoho token
// routes, click-to-dial and the API description. With no account configured it logs one
// error line and the group refuses every request with 401. Returns the group (the engine
// owns it).
http_server::RouterGroup& AddRouter(http_server::Engine& engine, const Parts& parts);

}  // namespace admin
