#include "api/admin/admin.h"

#include "api/admin/auth/auth.h"
#include "api/admin/charpmslink/charpmslink.h"
#include "api/admin/clicktodial/clicktodial.h"
#include "api/admin/openapi/openapi.h"
#include "api/admin/vtiger/vtiger.h"
#include "api/admin/zoho/zoho.h"
#include "logging/logging.h"

namespace admin {

http_server::RouterGroup& AddRouter(http_server::Engine& engine, const Parts& parts) {
  if (parts.accounts.Empty()) {
    // Basic authentication over no account admits nobody; the server still starts so the
    // rest of the system (and a fixed configuration after a restart) keeps working.
    logging::NewLogger().Error(
        "no API account is configured in /etc/asterisk/corvana.conf: every /pbx request is refused");
  }
  auto& group = engine.NewGroup("/pbx", parts.accounts.Gate(parts.guard));
  charpmslink::AddRouter(group, {parts.db, parts.wakeup_results, parts.pms_link});
  group.GET("/vtiger/lookup",
            [&requests = parts.crm_requests](http_server::Context& ctx) { vtiger::contactsInfo(requests, ctx); });
  zoho::AddRouter(group, parts.crm_requests);
  clicktodial::AddRouter(engine, group,
                         {parts.db, parts.guard, parts.serves_tls, parts.ami, parts.crm_requests, parts.call_limits});
  openapi::AddRouter(group);
  return group;
}

}  // namespace admin
