// libFuzzer target for request bodies: the JSON body reader, the PMS body records and the
// error answer that carries the reader's message back to the client. The first byte picks
// the record; the rest is the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/admin/adminModel/bodies.h"
#include "api/response.h"
#include "http_server/json_body.h"
#include "logging/logging.h"

namespace {

// The answer is what the client reads: it must be JSON whatever bytes the body held.
void Answer(std::string_view body, const std::string& err) {
  http_server::HttpRequest req;
  req.body() = std::string(body);
  http_server::Context ctx(req);
  api::kResponse.Error(ctx, 400, err);
  if (nlohmann::json::parse(ctx.response.body(), nullptr, false).is_discarded()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logging::DisableConsole();
  return 0;
}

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
  if (!ok) Answer(body, err);
  return 0;
}
