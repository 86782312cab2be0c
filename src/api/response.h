// The response envelope of every API answer: {"code","message","data"} in that order,
// HTTP status 200, "application/json; charset=utf-8", with <, > and & escaped.
#pragma once

#include <nlohmann/json.hpp>
#include <source_location>
#include <string>

#include "http_server/context.h"

namespace api {

class Response {
 public:
  // Code 0, message "OK"; data {} when none is given.
  void Success(http_server::Context& ctx,
               const nlohmann::ordered_json& data = nlohmann::ordered_json::object()) const;
  // Logs the message at error level with the caller's location; data null.
  void Error(http_server::Context& ctx, int code, const std::string& message,
             const std::source_location& loc = std::source_location::current()) const;
};

// The shared instance handlers answer through.
extern const Response kResponse;

}  // namespace api
