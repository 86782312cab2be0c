#pragma once
#include <cstdint>
#include <string>

#include "http_server/context.h"

namespace httpclient {
class Engine;
}

namespace vtiger {

// The look-up's query parameters: "id" (read, not used) and "phone_number".
struct CheckExistReqVO {
  std::int64_t ID = 0;
  std::string PhoneNumber;
};

// GET /pbx/vtiger/lookup: caller look-up relayed to vtiger. Answers code 0 with vtiger's
// answer text as "data" whatever its status; the error envelope (code 400) when the
// settings are missing, the query is bad, or vtiger cannot be reached in 10 seconds. The
// request goes through `requests`, the API's CRM request engine.
void contactsInfo(httpclient::Engine& requests, http_server::Context& ctx);

}  // namespace vtiger
