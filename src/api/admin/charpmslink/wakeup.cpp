// Wake-up calls: the PMS sets ("S") or cancels ("C") one call of a room; the row is kept
// in t_wake_up_call and the PBX's wake-up script applies the table. Requests for one room
// take turns with each other and with the room's actions, so one wake-up id is one row; the
// script is waited for, so that the PMS hears when the PBX did not take the call, and the
// row goes back to what it was. Only a room of the request's hotel gets wake-up calls, and
// only ones still to ring.
#include "api/admin/adminModel/tables.h"
#include "api/admin/charpmslink/handlers.h"
#include "api/admin/charpmslink/pbx_commands.h"
#include "api/admin/charpmslink/pms_time.h"
#include "api/admin/charpmslink/room_locks.h"
#include "api/response.h"
#include "storage/mysql/mysql.h"

namespace charpmslink {

std::string StoreWakeup(mysql::Engine& db, KeyedLocks& room_locks, const adminModel::TextPmsWakeup& req) {
  constexpr const char* kByCall = "exten = ? and wake_uid = ?";
  if (req.WakeAction != "S" && req.WakeAction != "C")
    return "wake_action: \"" + req.WakeAction + "\" is neither S (set) nor C (cancel)";
  if (req.WakeAction == "S") {
    // A time that cannot be read would be stored as year 1: the guest would never be woken.
    if (!IsPmsTime(req.WakeTime))
      return "wake_time: \"" + req.WakeTime + "\" is not a time of the form 2024/03/05T07:30:00";
    // A call the PBX would never ring; a minute's grace for clocks and transit.
    if (req.WakeTime < PmsTimeFromNow(-60)) return "wake_time: " + req.WakeTime + " is in the past";
    // The PBX would ring an hour late, or never.
    if (!ExistsLocally(req.WakeTime))
      return "wake_time: " + req.WakeTime + " does not exist in the PBX's time zone (the clocks skip it)";
  }
  auto held = room_locks.Lock({req.ExtensionId});
  adminModel::TabPmsHmobileRoom room;
  {
    bool is_room = false;
    if (auto err = db.Get("extension_id = ?", {req.ExtensionId}, &room, &is_room); !err.empty()) return err;
    if (!is_room) return "extension_id " + req.ExtensionId + " is not a room";
    if (KeyedLocks::Normalise(room.HotelId) != KeyedLocks::Normalise(req.HotelId))
      return "extension_id " + req.ExtensionId + " is not a room of hotel_id " + req.HotelId;
  }
  // The call is the room's, as the room row names the room and its hotel: another spelling
  // of either would name a row that no collection of the hotel hands out.
  const std::string& exten = room.ExtensionId;
  adminModel::TabPmsWakeup existing;
  bool found = false;
  if (auto err = db.Get(kByCall, {exten, req.WakeUid}, &existing, &found); !err.empty()) return err;

  adminModel::TabPmsWakeup row;
  row.HotelId = room.HotelId;
  row.ExtensionId = exten;
  row.CallDateTime = PmsTimeToWakeTime(req.WakeTime);
  row.WakeAction = req.WakeAction;
  row.WakeUid = req.WakeUid;
  row.WakeTime = req.WakeTime;
  row.SmdrStatus = "0";
  row.ActionDate = NowPmsTime();
  // A cancellation keeps its row with "C"; the script decides what that means. A
  // cancellation of a call never set has nothing to keep.
  if (found && (req.WakeAction == "S" || req.WakeAction == "C")) {
    if (auto err = db.UpdateAll(kByCall, {exten, req.WakeUid}, row); !err.empty()) return err;
  } else if (!found && req.WakeAction == "S") {
    if (auto err = db.Insert(row); !err.empty()) return err;
  }
  auto err = pbx::RunStep("/etc/scripts/set_wakeup_call_pms.sh", pbx::SetWakeupCalls());
  if (err.empty() || (!found && req.WakeAction != "S")) return err;
  // The PBX did not take the call: the table goes back to what the PBX has.
  std::string undo = found ? db.UpdateAll(kByCall, {exten, req.WakeUid}, existing)
                           : db.Delete(kByCall, {exten, req.WakeUid}, adminModel::TabPmsWakeup{});
  if (!undo.empty()) return err + "; the wake-up call could not be put back: " + undo;
  return err;
}

void pmslinkWakeup(http_server::Context& ctx, const Stores& stores) {
  adminModel::TextPmsWakeup req;
  std::string err;
  if (!adminModel::ReadTextPmsWakeup(ctx.Body(), &req, &err)) {
    api::kResponse.Error(ctx, 400, err);
    return;
  }
  if (req.ActionId != "WAKE") {
    api::kResponse.Error(ctx, 400, "Action error");
    return;
  }
  if (err = StoreWakeup(stores.db, stores.state.Rooms(), req); !err.empty()) {
    api::kResponse.Error(ctx, 400, FieldError(err));
    return;
  }
  api::kResponse.Success(ctx, {{"description", "success"}});
}

}  // namespace charpmslink
