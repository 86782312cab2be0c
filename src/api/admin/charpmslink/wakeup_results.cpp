/*
 * Turns the PBX's wake-up events into Redis entries of two kinds. Arrived hands the database and
 * Redis work to a worker pool, where Record joins the event with the room and its wake-up row and
 * pushes one JSON text; Pending and Forget later list those texts and take them out by value.
 * LastWrite builds the separate per-room write as a function, so the caller chooses the thread it
 * runs on.
 */
#include "api/admin/charpmslink/wakeup_results.h"

#include <nlohmann/json.hpp>

#include "api/admin/adminModel/tables.h"
#include "api/admin/charpmslink/pms_time.h"
#include "logging/logging.h"
#include "utils/uuid.h"

namespace charpmslink {

namespace {

// The event names the room as its extension in the wake-up dialplan, or, from the
// dialplan's "s" extension, as the connected line.
std::string RoomOf(const ami::Event& event) {
  std::string room(event.Get("Exten"));
  if (room.empty() || room == "s") room = event.Get("ConnectedLineNum");
  return room;
}

}  // namespace

std::string WakeupResults::Record(const std::string& room, const std::string& status, const std::string& res_time) {
  adminModel::TabPmsHmobileRoom row;
  bool found = false;
  if (auto err = db_.Get("extension_id = ?", {room}, &row, &found); !err.empty()) return err;
  if (!found) return "wake-up result for " + room + ", which is not a room: not kept";
  // The call rang at its wake-up time; rows keep that time to the minute.
  adminModel::TabPmsWakeup wake;
  bool has_row = false;
  // "2026-12-15 06:15:40" is cut to "2026-12-15 06:15" for the match. A missing row is no error:
  // the result is still pushed, with empty wake_uid and wake_time.
  if (auto err = db_.Get("exten = ? and call_date_time = ?", {room, res_time.substr(0, 16)}, &wake, &has_row);
      !err.empty())
    return err;
  // The fresh id also makes two otherwise equal results different texts, which matters because
  // Forget names an entry by its text.
  nlohmann::ordered_json result = {
      {"id", utils::NewUUIDv4()},
      {"hotel_id", row.HotelId},
      {"extension_id", room},
      {"datetime", CallLogTimeToPms(res_time)},
      {"result", status},
      {"wake_uid", has_row ? wake.WakeUid : ""},
      {"wake_time", has_row ? wake.WakeTime : ""},
  };
  return redis::WakeupResultPush(redis_, result.dump());
}

void WakeupResults::Arrived(utils::WorkerPool& pool, const ami::Event& event) {
  if (event.Get("UserEvent") != "WakeUpStatus") return;
  // The task holds its own copies of the three fields, as it may run after `event` is gone; `this`
  // is captured bare, so the object must outlive the queued tasks.
  bool queued = pool.Post([this, room = RoomOf(event), status = std::string(event.Get("Status")),
                           res_time = std::string(event.Get("ResTime"))] {
    if (auto err = Record(room, status, res_time); !err.empty())
      logging::NewLogger().Error("wake-up result: " + err);
  });
  if (!queued) logging::NewLogger().Error("wake-up result dropped: too many waiting");
}

std::string WakeupResults::Pending(std::vector<std::string>* out) { return redis::WakeupResults(redis_, out); }

std::string WakeupResults::Forget(const std::string& stored) { return redis::WakeupResultRemove(redis_, stored); }

std::function<void()> WakeupResults::LastWrite(const ami::Event& event) {
  if (event.Get("UserEvent") != "WakeUpStatus") return nullptr;
  std::string room = RoomOf(event);
  if (room.empty()) return nullptr;
  std::string time(event.Get("ResTime"));
  if (time.empty()) time = NowPmsTime();
  nlohmann::ordered_json j{{"result", event.Get("Status")}, {"time", time}};
  // Bytes that are not UTF-8 are replaced; dump's default handling would throw on them.
  std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return [&client = redis_, room = std::move(room), text = std::move(text)] {
    if (auto err = redis::WakeupLastSet(client, room, text); !err.empty())
      logging::NewLogger().Warning("panel: keeping the wake-up result of " + room + ": " + err);
  };
}

void WakeupResults::RecordLast(const ami::Event& event) {
  if (auto write = LastWrite(event)) write();
}

std::string WakeupResults::Last(const std::vector<std::string>& rooms, std::vector<std::string>* out) {
  return redis::WakeupLast(redis_, rooms, out);
}

}  // namespace charpmslink
