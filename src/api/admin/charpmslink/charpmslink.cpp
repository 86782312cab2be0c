// The hotel PMS link: guest-room actions (rooms.cpp), wake-up calls (wakeup.cpp) and the
// collection of everything new since the PMS's last poll (smdr.cpp the request,
// collection.cpp the protocol, smdr_rows.cpp its statements). Handlers run on the HTTP
// server's worker pool and block on the database and the PBX's scripts; the only thread of
// their own stores the results of wake-up calls (wakeup_results.cpp).
#include "api/admin/charpmslink/charpmslink.h"

#include "api/admin/charpmslink/handlers.h"

namespace charpmslink {

void AddRouter(http_server::RouterGroup& group) {
  group.POST("/char-pmslink/checkin", pmslinkCheckin);
  group.POST("/char-pmslink/update", pmslinkUpdate);
  group.POST("/char-pmslink/move", pmslinkMove);
  group.POST("/char-pmslink/checkout", pmslinkCheckout);
  group.POST("/char-pmslink/cos", pmslinkCos);
  group.POST("/char-pmslink/dnd", pmslinkDND);
  group.POST("/char-pmslink/wmsg", pmslinkWMSG);
  group.POST("/char-pmslink/wakeup", pmslinkWakeup);
  group.POST("/char-pmslink/getsmdr", pmslinkGetSMDR);
}

}  // namespace charpmslink
