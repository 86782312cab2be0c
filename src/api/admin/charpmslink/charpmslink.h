#pragma once
#include <memory>
#include <string>

#include "api/admin/charpmslink/room_locks.h"
#include "api/admin/charpmslink/wakeup_results.h"
#include "http_server/context.h"
#include "storage/mysql/mysql.h"

namespace charpmslink {

class PendingBatches;

// What one PMS link keeps between its requests. Every request of the link must see the
// same one: two links would let two actions on one room, or two collections of one batch,
// run side by side.
class LinkState {
 public:
  LinkState();
  ~LinkState();
  LinkState(const LinkState&) = delete;
  LinkState& operator=(const LinkState&) = delete;

  // One lock per room extension: a room's actions take turns, and collections leave out
  // (settlements wait for) a room with an action on its way.
  KeyedLocks& Rooms() { return rooms_; }
  // Confirming collections of one hotel, one at a time.
  KeyedLocks& Confirms() { return confirms_; }
  // The batches handed out and not settled yet (collection.cpp).
  PendingBatches& Pending() { return *pending_; }

 private:
  KeyedLocks rooms_;
  KeyedLocks confirms_;
  std::unique_ptr<PendingBatches> pending_;
};

// What the PMS link's handlers use: the PBX's database, the wake-up results' owner and the
// link's own state. All must outlive the routes, and every collection they handed out.
struct Stores {
  mysql::Engine& db;
  WakeupResults& wakeup_results;
  LinkState& state;
};

// Registers the PMS link routes on the "/pbx" group.
void AddRouter(http_server::RouterGroup& group, const Stores& stores);

}  // namespace charpmslink
