// The seven guest-room actions. Each records the room's new state in its row of
// t_pms_hmobile_room and applies it to the running PBX through the PBX's scripts.
//
// Actions on one room run one after another (RoomLocks; a move holds both rooms), so the
// row and the room's dial plan always tell the same story. A failing statement or script
// stops the action with an answer that names what failed; what ran before it stays. A
// request that would empty a guest's row for nothing (a move without a real destination)
// is refused before anything is changed.
#include <fmt/format.h>

#include "api/admin/adminModel/tables.h"
#include "api/admin/charpmslink/handlers.h"
#include "api/admin/charpmslink/pbx_commands.h"
#include "api/admin/charpmslink/pms_time.h"
#include "api/admin/charpmslink/room_locks.h"
#include "api/response.h"
#include "storage/mysql/mysql.h"

namespace charpmslink {

using adminModel::TabCharge;
using adminModel::TabPmsHmobileRoom;
using adminModel::TabPmsWakeup;
using adminModel::TextPmsHmobileRoom;

namespace {

constexpr const char* kByExtension = "extension_id = ?";

// The row of a room nobody occupies.
TabPmsHmobileRoom EmptiedRoom(const std::string& action, const TextPmsHmobileRoom& req) {
  TabPmsHmobileRoom row;
  row.Action = action;
  row.HotelId = req.HotelId;
  row.ExtensionId = req.ExtensionId;
  row.ExtensionName = req.ExtensionId;
  row.Cos = "1";
  row.SmdrStatus = "1";
  return row;
}

using RoomAction = std::string (*)(const TextPmsHmobileRoom&);

void Serve(http_server::Context& ctx, const char* action_word, RoomAction action) {
  TextPmsHmobileRoom req;
  std::string err;
  if (!adminModel::ReadTextPmsHmobileRoom(ctx.Body(), &req, &err)) {
    api::kResponse.Error(ctx, 400, err);
    return;
  }
  if (req.Action != action_word) {
    api::kResponse.Error(ctx, 400, "Action error");
    return;
  }
  {
    std::vector<std::string> rooms{req.ExtensionId};
    if (req.Action == "MOVE") rooms.push_back(req.DestinationId);
    auto held = RoomLocks().Lock(rooms);
    err = action(req);
  }
  if (!err.empty()) {
    api::kResponse.Error(ctx, 400, FieldError(err));
    return;
  }
  api::kResponse.Success(ctx, {{"description", "success"}});
}

// Why a move must not happen, or "". Checked before anything changes: each of these used
// to empty a guest's row and re-point their charges and wake-up calls to nowhere.
std::string RefuseMove(const TextPmsHmobileRoom& req) {
  if (req.ExtensionId.empty()) return "MOVE: extension_id missing";
  if (req.DestinationId.empty()) return "MOVE: destination_id missing";
  if (KeyedLocks::Normalise(req.ExtensionId) == KeyedLocks::Normalise(req.DestinationId))
    return "MOVE: destination_id is the room itself";
  TabPmsHmobileRoom dst;
  bool found = false;
  if (auto err = mysql::DB().Get(kByExtension, {req.DestinationId}, &dst, &found); !err.empty()) return err;
  if (!found) return fmt::format("MOVE: destination_id {} is not a room", req.DestinationId);
  return "";
}

}  // namespace

std::string updateDialplan(const std::string& cos, const std::string& exten) {
  std::string name = "DialPlanHotel" + cos;
  std::vector<mysql::Row> plans;
  if (auto err = mysql::DB().Query("select id from t_dial_plan where name=?", {name}, &plans); !err.empty())
    return err;
  if (plans.empty()) return fmt::format("dial plan {} not found", name);
  if (auto err = mysql::DB().Query("update t_extension_digital set dial_plan_id=? where exten=?",
                                   {plans.front()["id"], exten});
      !err.empty())
    return err;
  if (auto err = pbx::RunStep("/etc/scripts/gen_pjsip_conf", pbx::GenPjsipConf()); !err.empty()) return err;
  return pbx::RunStep("/usr/sbin/asterisk", pbx::AsteriskReload());
}

std::string CheckinRoom(const TextPmsHmobileRoom& req) {
  TabPmsHmobileRoom row;
  row.Action = req.Action;
  row.HotelId = req.HotelId;
  row.ExtensionId = req.ExtensionId;
  row.ExtensionName = req.ExtensionName;
  row.GuestName = req.GuestName;
  row.GuestSurname = req.GuestSurname;
  row.Language = req.Language;
  row.VipLevel = req.VipLevel;
  row.ArrivalDate = req.ArrivalDate;
  row.DepartureDate = req.DepartureDate;
  row.Cos = req.Cos;
  row.SmdrStatus = "0";
  row.ActionDate = NowPmsTime();
  if (auto err = mysql::DB().UpdateAll(kByExtension, {req.ExtensionId}, row); !err.empty()) return err;
  return updateDialplan(req.Cos, req.ExtensionId);
}

std::string CosRoom(const TextPmsHmobileRoom& req) {
  TabPmsHmobileRoom row;
  row.Action = req.Action;
  row.HotelId = req.HotelId;
  row.ExtensionId = req.ExtensionId;
  row.Cos = req.Cos;
  row.ActionDate = NowPmsTime();
  if (auto err = mysql::DB().UpdateCols(kByExtension, {req.ExtensionId}, {"action", "cos", "action_date"}, row);
      !err.empty())
    return err;
  return updateDialplan(req.Cos, req.ExtensionId);
}

std::string DndRoom(const TextPmsHmobileRoom& req) {
  // The PBX is switched first; a room whose switch failed keeps its row as it was.
  if (auto err = pbx::RunStep("/etc/scripts/setdnd.sh", pbx::SetDnd(req.ExtensionId, req.Active)); !err.empty())
    return err;
  TabPmsHmobileRoom row;
  row.Action = req.Action;
  row.HotelId = req.HotelId;
  row.ExtensionId = req.ExtensionId;
  row.Dnd = req.Active;
  row.SmdrStatus = "0";
  row.ActionDate = NowPmsTime();
  return mysql::DB().UpdateCols(kByExtension, {req.ExtensionId}, {"action", "dnd", "action_date", "smdr_status"},
                                row);
}

std::string WmsgRoom(const TextPmsHmobileRoom& req) {
  TabPmsHmobileRoom row;
  row.Action = req.Action;
  row.HotelId = req.HotelId;
  row.ExtensionId = req.ExtensionId;
  row.WaitingMessage = req.Active;
  if (auto err = mysql::DB().UpdateCols(kByExtension, {req.ExtensionId}, {"action", "waiting_message"}, row);
      !err.empty())
    return err;
  return pbx::RunStep("/etc/scripts/setwmsg_pms.sh", pbx::SetWmsg(req.ExtensionId, req.Active));
}

std::string CheckoutRoom(const TextPmsHmobileRoom& req) {
  const std::string& exten = req.ExtensionId;
  if (auto err = mysql::DB().UpdateAll(kByExtension, {exten}, EmptiedRoom("CHKO", req)); !err.empty()) return err;
  if (auto err = pbx::RunStep("/etc/scripts/check_dnd_pms.sh", pbx::CheckDndCheckout(exten)); !err.empty())
    return err;
  if (auto err = pbx::RunStep("/etc/scripts/setwmsg_pms.sh", pbx::SetWmsg(exten, false)); !err.empty()) return err;
  if (std::string rm = pbx::RemoveVoicemail(exten); !rm.empty()) {
    if (auto err = pbx::RunStep("voicemail removal", rm); !err.empty()) return err;
  }
  // Charges the PMS has not collected yet would never be billed: they stay, go out with
  // the next collection, and a later check-out removes them.
  if (auto err = mysql::DB().Delete("extension_id = ? and smdr_status = '1'", {exten}, TabCharge{}); !err.empty())
    return err;
  return updateDialplan("1", exten);
}

std::string MoveRoom(const TextPmsHmobileRoom& req) {
  if (auto refused = RefuseMove(req); !refused.empty()) return refused;
  const std::string& src = req.ExtensionId;
  const std::string& dst = req.DestinationId;
  auto& db = mysql::DB();
  TabPmsHmobileRoom moved;  // stays empty when the source has no row
  bool found = false;
  if (auto err = db.Get(kByExtension, {src}, &moved, &found); !err.empty()) return err;
  const std::string old_cos = moved.Cos;
  const bool lamp_on = moved.WaitingMessage;
  moved.ExtensionId = dst;
  moved.ActionDate = NowPmsTime();
  if (auto err = db.UpdateAll(kByExtension, {dst}, moved); !err.empty()) return err;
  if (auto err = db.UpdateAll(kByExtension, {src}, EmptiedRoom("MOVE", req)); !err.empty()) return err;

  if (auto err = pbx::RunStep("/etc/scripts/check_dnd_pms.sh", pbx::CheckDndMove(src, dst)); !err.empty())
    return err;
  if (auto err = pbx::RunStep("/etc/scripts/setwmsg_pms.sh", pbx::SetWmsgMove(src, lamp_on, dst)); !err.empty())
    return err;

  TabPmsWakeup wake;
  if (auto err = db.Get("exten = ?", {src}, &wake, &found); !err.empty()) return err;
  if (found) {
    TabPmsWakeup repointed;
    repointed.ExtensionId = dst;
    if (auto err = db.UpdateCols("exten = ?", {src}, {"exten"}, repointed); !err.empty()) return err;
    if (auto err = pbx::RunStep("/etc/scripts/set_wakeup_call_pms.sh", pbx::SetWakeupCalls()); !err.empty())
      return err;
  }
  TabCharge charge;
  charge.ExtensionId = dst;
  if (auto err = db.UpdateCols(kByExtension, {src}, {"extension_id"}, charge); !err.empty()) return err;
  if (auto err = updateDialplan("1", src); !err.empty()) return err;
  return updateDialplan(old_cos, dst);
}

void pmslinkCheckin(http_server::Context& ctx) { Serve(ctx, "CHKI", CheckinRoom); }
void pmslinkUpdate(http_server::Context& ctx) { Serve(ctx, "UPDATE", CheckinRoom); }
void pmslinkMove(http_server::Context& ctx) { Serve(ctx, "MOVE", MoveRoom); }
void pmslinkCheckout(http_server::Context& ctx) { Serve(ctx, "CHKO", CheckoutRoom); }
void pmslinkCos(http_server::Context& ctx) { Serve(ctx, "COS", CosRoom); }
void pmslinkDND(http_server::Context& ctx) { Serve(ctx, "DND", DndRoom); }
void pmslinkWMSG(http_server::Context& ctx) { Serve(ctx, "WMSG", WmsgRoom); }

}  // namespace charpmslink
