// Results of wake-up calls for the PMS. The PBX's dialplan raises a "WakeUpStatus" user
// event when a wake-up call ends; the result is kept (in Redis, since the PBX's tables have
// no place for it) with the room, its hotel and, when the room's wake-up row for that time
// still exists, the row's wake-up id, until a collection of the hotel delivers it once.
#include <nlohmann/json.hpp>

#include "api/admin/adminModel/tables.h"
#include "api/admin/charpmslink/charpmslink.h"
#include "api/admin/charpmslink/pms_time.h"
#include "logging/logging.h"
#include "storage/mysql/mysql.h"
#include "storage/redis/redis.h"
#include "utils/uuid.h"
#include "utils/worker_pool.h"

namespace charpmslink {

std::string RecordWakeupResult(const std::string& room, const std::string& status, const std::string& res_time) {
  adminModel::TabPmsHmobileRoom row;
  bool found = false;
  if (auto err = mysql::DB().Get("extension_id = ?", {room}, &row, &found); !err.empty()) return err;
  if (!found) return "wake-up result for " + room + ", which is not a room: not kept";
  // The call rang at its wake-up time; rows keep that time to the minute.
  adminModel::TabPmsWakeup wake;
  bool has_row = false;
  if (auto err = mysql::DB().Get("exten = ? and call_date_time = ?", {room, res_time.substr(0, 16)}, &wake, &has_row);
      !err.empty())
    return err;
  nlohmann::ordered_json result = {
      {"id", utils::NewUUIDv4()},
      {"hotel_id", row.HotelId},
      {"extension_id", room},
      {"datetime", CallLogTimeToPms(res_time)},
      {"result", status},
      {"wake_uid", has_row ? wake.WakeUid : ""},
      {"wake_time", has_row ? wake.WakeTime : ""},
  };
  return redis::WakeupResultPush(result.dump());
}

void WakeupResultArrived(utils::WorkerPool& pool, std::string room, std::string status, std::string res_time) {
  bool queued = pool.Post([room = std::move(room), status = std::move(status), res_time = std::move(res_time)] {
    if (auto err = RecordWakeupResult(room, status, res_time); !err.empty())
      logging::NewLogger().Error("wake-up result: " + err);
  });
  if (!queued) logging::NewLogger().Error("wake-up result dropped: too many waiting");
}

}  // namespace charpmslink
