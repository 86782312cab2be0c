// Records of the PMS link's request and answer bodies.
#pragma once

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

namespace adminModel {

// The body of every room action and of the collection request.
struct TextPmsHmobileRoom {
  std::string Action;
  std::string HotelId;
  std::string ExtensionId;
  std::string ExtensionName;
  std::string DestinationId;
  std::string GuestName;
  std::string GuestSurname;
  std::string Language;
  std::string VipLevel;
  std::string ArrivalDate;
  std::string DepartureDate;
  std::string Cos;
  bool Active = false;
  // The keys the body carried (in lower case), so that an update can tell a field sent
  // empty from one not sent at all.
  std::set<std::string, std::less<>> Present;
  bool Has(std::string_view key) const { return Present.count(key) != 0; }
};

// The body of the wake-up action.
struct TextPmsWakeup {
  std::string ActionId;
  std::string HotelId;
  std::string ExtensionId;
  std::string WakeAction;
  std::string WakeUid;
  std::string WakeTime;
};

// One element of the collection answer; "data" members depend on the kind of record.
struct TextSMDRinfo {
  std::string DataType;
  std::string DateTime;
  std::string ExtensionId;
  nlohmann::json SMDRData = nlohmann::json::object();  // sorted keys, as the PMS reads them
  // The record's identity, the same whenever it is delivered again ("id"; none when empty).
  std::string Id;
};

// Read the first JSON value of a request body (keys in any letter case, unknown keys
// ignored, absent keys and null left empty). False with *err set when the body is not an
// object or a value has the wrong JSON type.
bool ReadTextPmsHmobileRoom(std::string_view body, TextPmsHmobileRoom* out, std::string* err);
bool ReadTextPmsWakeup(std::string_view body, TextPmsWakeup* out, std::string* err);

// {"smdr_type","datetime","extension_id","data","id"} in that order.
nlohmann::ordered_json ToJson(const TextSMDRinfo& info);

}  // namespace adminModel
