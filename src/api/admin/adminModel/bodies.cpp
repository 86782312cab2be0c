#include "api/admin/adminModel/bodies.h"

#include "http_server/json_body.h"

namespace adminModel {

bool ReadTextPmsHmobileRoom(std::string_view body, TextPmsHmobileRoom* out, std::string* err) {
  http_server::JsonBody j;
  if (!j.Parse(body, err)) return false;
  std::string e;
  TextPmsHmobileRoom r;
  r.Action = j.String("action", &e);
  r.HotelId = j.String("hotel_id", &e);
  r.ExtensionId = j.String("extension_id", &e);
  r.ExtensionName = j.String("extension_name", &e);
  r.DestinationId = j.String("destination_id", &e);
  r.GuestName = j.String("name", &e);
  r.GuestSurname = j.String("surname", &e);
  r.Language = j.String("language", &e);
  r.VipLevel = j.String("level", &e);
  r.ArrivalDate = j.String("arrival", &e);
  r.DepartureDate = j.String("departure", &e);
  r.Cos = j.String("cos", &e);
  r.Active = j.Bool("active", &e);
  for (const char* key : {"action", "hotel_id", "extension_id", "extension_name", "destination_id", "name", "surname",
                          "language", "level", "arrival", "departure", "cos", "active"})
    if (j.Has(key)) r.Present.insert(key);
  if (!e.empty()) {
    *err = e;
    return false;
  }
  *out = std::move(r);
  return true;
}

bool ReadTextPmsWakeup(std::string_view body, TextPmsWakeup* out, std::string* err) {
  http_server::JsonBody j;
  if (!j.Parse(body, err)) return false;
  std::string e;
  TextPmsWakeup w;
  w.ActionId = j.String("action", &e);
  w.HotelId = j.String("hotel_id", &e);
  w.ExtensionId = j.String("extension_id", &e);
  w.WakeAction = j.String("wake_action", &e);
  w.WakeUid = j.String("wake_uid", &e);
  w.WakeTime = j.String("wake_time", &e);
  if (!e.empty()) {
    *err = e;
    return false;
  }
  *out = std::move(w);
  return true;
}

nlohmann::ordered_json ToJson(const TextSMDRinfo& info) {
  nlohmann::ordered_json j;
  j["smdr_type"] = info.DataType;
  j["datetime"] = info.DateTime;
  j["extension_id"] = info.ExtensionId;
  j["data"] = info.SMDRData;
  if (!info.Id.empty()) j["id"] = info.Id;
  return j;
}

}  // namespace adminModel
