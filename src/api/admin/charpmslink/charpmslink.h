#pragma once
#include <string>

#include "http_server/context.h"
#include "utils/worker_pool.h"

namespace charpmslink {
// Registers the PMS link routes on the "/pbx" group.
void AddRouter(http_server::RouterGroup& group);

// The end of a wake-up call as the PBX reports it (room, DIALSTATUS, start time
// "2026-12-15 06:15:40"). Returns at once (the AMI message thread must not wait on the
// database): the result is stored by `pool`, whose owner drains it at stop, to go to the PMS
// with the next collection of the room's hotel.
void WakeupResultArrived(utils::WorkerPool& pool, std::string room, std::string status, std::string res_time);
// The same, waited for; the error text, empty on success.
std::string RecordWakeupResult(const std::string& room, const std::string& status, const std::string& res_time);
}  // namespace charpmslink
