#include "api/response.h"

namespace api {
const Response kResponse;
// Placeholder bodies; the envelope implementation replaces them.
void Response::Success(http_server::Context& ctx, const nlohmann::ordered_json& data) const {
  nlohmann::ordered_json j;
  j["code"] = 0;
  j["message"] = "OK";
  j["data"] = data;
  ctx.Write(200, "application/json; charset=utf-8", j.dump());
}
void Response::Error(http_server::Context& ctx, int code, const std::string& message,
                     const std::source_location&) const {
  nlohmann::ordered_json j;
  j["code"] = code;
  j["message"] = message;
  j["data"] = nullptr;
  ctx.Write(200, "application/json; charset=utf-8", j.dump());
}
}  // namespace api
