// The PMS link's route handlers and the room logic beneath them. Handlers read the body,
// check the action word, call the logic and answer; the logic knows nothing of HTTP and
// returns an error text ("" on success).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/admin/adminModel/bodies.h"
#include "http_server/context.h"

namespace charpmslink {

void pmslinkCheckin(http_server::Context& ctx);
void pmslinkUpdate(http_server::Context& ctx);
void pmslinkMove(http_server::Context& ctx);
void pmslinkCheckout(http_server::Context& ctx);
void pmslinkCos(http_server::Context& ctx);
void pmslinkDND(http_server::Context& ctx);
void pmslinkWMSG(http_server::Context& ctx);
void pmslinkWakeup(http_server::Context& ctx);
void pmslinkGetSMDR(http_server::Context& ctx);

// The room logic: "" or why the request was refused; a refused request changed nothing
// that could be put back (see rooms.cpp).
std::string CheckinRoom(const adminModel::TextPmsHmobileRoom& req);  // also UPDATE
std::string CosRoom(const adminModel::TextPmsHmobileRoom& req);
std::string DndRoom(const adminModel::TextPmsHmobileRoom& req);
std::string WmsgRoom(const adminModel::TextPmsHmobileRoom& req);
std::string CheckoutRoom(const adminModel::TextPmsHmobileRoom& req);
std::string MoveRoom(const adminModel::TextPmsHmobileRoom& req);
std::string StoreWakeup(const adminModel::TextPmsWakeup& req);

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
  friend std::string Collect(const std::string&, const std::optional<std::string>&,
                             std::vector<adminModel::TextSMDRinfo>*, Collection*, std::string*);
  std::string token_;
};

// Everything new of one hotel into *out. Without `confirm` the records are held in *held,
// to be finished by the caller. With it (a client that confirms batches), the hotel's batch
// whose token equals *confirm is marked reported first, and *token names the new records
// for the next request to confirm.
std::string Collect(const std::string& hotel_id, const std::optional<std::string>& confirm,
                    std::vector<adminModel::TextSMDRinfo>* out, Collection* held, std::string* token);
// Collects and marks at once, for a caller that has no connection to wait for.
std::string CollectSMDR(const std::string& hotel_id, std::vector<adminModel::TextSMDRinfo>* out);

// The answer's message for an error of the room logic: a value the database refused
// names the request field it came from; anything else is passed on as it is.
std::string FieldError(const std::string& err);

}  // namespace charpmslink
