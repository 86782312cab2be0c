#pragma once
#include <string>

#include "api/admin/charpmslink/wakeup_results.h"
#include "http_server/context.h"
#include "storage/mysql/mysql.h"

namespace charpmslink {

// What the PMS link's handlers use: the PBX's database and the wake-up results' owner.
// Both must outlive the routes.
struct Stores {
  mysql::Engine& db;
  WakeupResults& wakeup_results;
};

// Registers the PMS link routes on the "/pbx" group.
void AddRouter(http_server::RouterGroup& group, const Stores& stores);

}  // namespace charpmslink
