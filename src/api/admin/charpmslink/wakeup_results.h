// Results of wake-up calls: the one module that writes and reads their keys in Redis. The
// PBX's dialplan raises a "WakeUpStatus" user event when a wake-up call ends; the result is
// kept in Redis, since the PBX's tables have no place for it.
//
// It is kept in two shapes, because it has two readers that need different things:
//  - the PMS: every result exactly once, with the room's hotel and the wake-up id of the
//    call's row, until a collection of that hotel has delivered and committed it. A list of
//    pending results, each removed once delivered.
//  - the front-desk panel: the last result of each room, shown for as long as the room has
//    no newer one, whether or not the PMS has collected it (or the room is a PMS room at
//    all). One value per room, replaced by the next result.
// Neither can be read from the other: the PMS's copy is gone once delivered, and the
// panel's keeps one result per room where the PMS must get every one.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ami/event.h"
#include "storage/mysql/mysql.h"
#include "storage/redis/redis.h"
#include "utils/worker_pool.h"

namespace charpmslink {

class WakeupResults {
 public:
  // Both must outlive this object.
  WakeupResults(mysql::Engine& db, redis::Client& redis) : db_(db), redis_(redis) {}

  // --- the PMS's results ---
  // The end of a wake-up call as the PBX reports it (room, DIALSTATUS, start time
  // "2026-12-15 06:15:40"), kept for the next collection of the room's hotel. The error
  // text, empty on success; a room that is not a PMS room is not kept.
  std::string Record(const std::string& room, const std::string& status, const std::string& res_time);
  // The same from a "WakeUpStatus" user event (any other event is ignored). Returns at once
  // (the AMI message thread must not wait on the database): the result is stored by `pool`,
  // whose owner drains it at stop.
  void Arrived(utils::WorkerPool& pool, const ami::Event& event);
  // Every result not yet delivered, as stored (one JSON text each), oldest first.
  std::string Pending(std::vector<std::string>* out);
  // Removes one delivered result, named by its stored text.
  std::string Forget(const std::string& stored);

  // --- the panel's last result of each room ---
  // The write a "WakeUpStatus" user event calls for, built from the event at once (an empty
  // function for any other event), to run on any thread while this object lives; and that
  // write run now.
  std::function<void()> LastWrite(const ami::Event& event);
  void RecordLast(const ami::Event& event);
  // One JSON text {"result","time"} per room, "" where none is kept.
  std::string Last(const std::vector<std::string>& rooms, std::vector<std::string>* out);

 private:
  mysql::Engine& db_;
  redis::Client& redis_;
};

}  // namespace charpmslink
