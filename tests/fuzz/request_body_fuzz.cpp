// libFuzzer target for request bodies: the JSON body reader and the PMS body records. The
// first byte picks the record; the rest is the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/admin/adminModel/bodies.h"
#include "http_server/json_body.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string err;
  bool ok = false;
  switch (data[0] % 3) {
    case 0: {
      adminModel::TextPmsHmobileRoom room;
      ok = adminModel::ReadTextPmsHmobileRoom(body, &room, &err);
      break;
    }
    case 1: {
      adminModel::TextPmsWakeup wakeup;
      ok = adminModel::ReadTextPmsWakeup(body, &wakeup, &err);
      break;
    }
    default: {
      http_server::JsonBody j;
      ok = j.Parse(body, &err);
      if (ok) {
        j.String("action", &err);
        j.Bool("active", &err);
        ok = err.empty();
      }
      break;
    }
  }
  // A refusal always says why: the error answer would otherwise be blank.
  if (!ok && err.empty()) std::abort();
  return 0;
}
