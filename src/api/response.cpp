#include "api/response.h"

#include <fmt/format.h>

#include "logging/logging.h"
#include "utils/json_text.h"

namespace api {

const Response kResponse;

namespace {

constexpr const char* kContentType = "application/json; charset=utf-8";

// Text as a browser-safe JSON encoder writes it: invalid UTF-8 becomes U+FFFD instead of
// failing the answer, and <, >, &, U+2028 and U+2029 are written as \u escapes so the
// answer can never be read as markup or break a script.
std::string Encode(const nlohmann::ordered_json& envelope) {
  std::string text = utils::JsonHtmlEscape(envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 3, "\xE2\x80\xA8") == 0 || text.compare(i, 3, "\xE2\x80\xA9") == 0) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

nlohmann::ordered_json Envelope(int code, const std::string& message, const nlohmann::ordered_json& data) {
  nlohmann::ordered_json j;
  j["code"] = code;
  j["message"] = message;
  j["data"] = data;
  return j;
}

}  // namespace

void Response::Success(http_server::Context& ctx, const nlohmann::ordered_json& data) const {
  ctx.Write(200, kContentType, Encode(Envelope(0, "OK", data)));
}

void Response::Error(http_server::Context& ctx, int code, const std::string& message,
                     const std::source_location& loc) const {
  std::string entry = loc.line() == 0
                          ? "error msg: " + message
                          : fmt::format("{}\n{} {}:{}", message, loc.function_name(), loc.file_name(), loc.line());
  logging::NewLogger().Error(entry, loc);
  ctx.Write(200, kContentType, Encode(Envelope(code, message, nullptr)));
}

}  // namespace api
