// The PMS link's route handlers and the room logic beneath them. Handlers read the body,
// check the action word, call the logic and answer; the logic knows nothing of HTTP and
// returns an error text ("" on success).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/admin/adminModel/bodies.h"
#include "api/admin/charpmslink/charpmslink.h"
#include "http_server/context.h"
#include "storage/mysql/mysql.h"

namespace charpmslink {

using Handler = void (*)(http_server::Context& ctx, const Stores& stores);

void pmslinkCheckin(http_server::Context& ctx, const Stores& stores);
void pmslinkUpdate(http_server::Context& ctx, const Stores& stores);
void pmslinkMove(http_server::Context& ctx, const Stores& stores);
void pmslinkCheckout(http_server::Context& ctx, const Stores& stores);
void pmslinkCos(http_server::Context& ctx, const Stores& stores);
void pmslinkDND(http_server::Context& ctx, const Stores& stores);
void pmslinkWMSG(http_server::Context& ctx, const Stores& stores);
void pmslinkWakeup(http_server::Context& ctx, const Stores& stores);
void pmslinkGetSMDR(http_server::Context& ctx, const Stores& stores);

// The room logic: "" or why the request was refused; a refused request changed nothing
// that could be put back (see rooms.cpp). The caller holds the rooms' locks, except for
// StoreWakeup, which takes its room's in `room_locks` once the request is checked.
std::string CheckinRoom(mysql::Engine& db, const adminModel::TextPmsHmobileRoom& req);  // also UPDATE
std::string CosRoom(mysql::Engine& db, const adminModel::TextPmsHmobileRoom& req);
std::string DndRoom(mysql::Engine& db, const adminModel::TextPmsHmobileRoom& req);
std::string WmsgRoom(mysql::Engine& db, const adminModel::TextPmsHmobileRoom& req);
std::string CheckoutRoom(mysql::Engine& db, const adminModel::TextPmsHmobileRoom& req);
std::string MoveRoom(mysql::Engine& db, const adminModel::TextPmsHmobileRoom& req);
std::string StoreWakeup(mysql::Engine& db, KeyedLocks& room_locks, const adminModel::TextPmsWakeup& req);

// A collection whose records are handed out but not yet marked reported: Finish(true)
// marks them once the answer has reached the client, Finish(false) (or dropping it) lets
// them go, so that they come again with the next collection.
class Collection {
 public:
  Collection();
  Collection(Collection&&) noexcept;
  Collection& operator=(Collection&&) noexcept;
  ~Collection();
  std::string Finish(bool delivered);
  // Whether it holds records at all: a collection that found nothing has nothing to settle.
  bool Holds() const { return !token_.empty(); }

 private:
  friend std::string Collect(const Stores&, const std::string&, const std::optional<std::string>&,
                             std::vector<adminModel::TextSMDRinfo>*, Collection*, std::string*);
  std::string token_;
  // Where its marks go, and the link whose batch it is; set with the token.
  mysql::Engine* db_ = nullptr;
  WakeupResults* results_ = nullptr;
  LinkState* state_ = nullptr;
};

// Everything new of one hotel into *out. Without `confirm` the records are held in *held,
// to be finished by the caller. With it (a client that confirms batches), the hotel's batch
// whose token equals *confirm is marked reported first, and *token names the new records
// for the next request to confirm.
std::string Collect(const Stores& stores, const std::string& hotel_id, const std::optional<std::string>& confirm,
                    std::vector<adminModel::TextSMDRinfo>* out, Collection* held, std::string* token);
// Collects and marks at once, for a caller that has no connection to wait for.
std::string CollectSMDR(const Stores& stores, const std::string& hotel_id, std::vector<adminModel::TextSMDRinfo>* out);

// The answer's message for an error of the room logic: a value the database refused
// names the request field it came from; anything else is passed on as it is.
std::string FieldError(const std::string& err);

}  // namespace charpmslink
