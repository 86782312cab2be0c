// The hotel PMS link: guest-room actions (rooms.cpp), wake-up calls (wakeup.cpp) and the
// collection of everything new since the PMS's last poll (smdr.cpp the request,
// collection.cpp the protocol, smdr_rows.cpp its statements). Handlers run on the HTTP
// server's worker pool and block on the database and the PBX's scripts. The results of
// wake-up calls are kept by their own module (wakeup_results.h), whose writes come from the
// AMI session.
#include "api/admin/charpmslink/charpmslink.h"

#include "api/admin/charpmslink/handlers.h"

namespace charpmslink {

void AddRouter(http_server::RouterGroup& group, const Stores& stores) {
  auto with = [stores](Handler handler) {
    return [stores, handler](http_server::Context& ctx) { handler(ctx, stores); };
  };
  group.POST("/char-pmslink/checkin", with(pmslinkCheckin));
  group.POST("/char-pmslink/update", with(pmslinkUpdate));
  group.POST("/char-pmslink/move", with(pmslinkMove));
  group.POST("/char-pmslink/checkout", with(pmslinkCheckout));
  group.POST("/char-pmslink/cos", with(pmslinkCos));
  group.POST("/char-pmslink/dnd", with(pmslinkDND));
  group.POST("/char-pmslink/wmsg", with(pmslinkWMSG));
  group.POST("/char-pmslink/wakeup", with(pmslinkWakeup));
  group.POST("/char-pmslink/getsmdr", with(pmslinkGetSMDR));
}

}  // namespace charpmslink
