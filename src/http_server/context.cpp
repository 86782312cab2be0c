#include "http_server/context.h"

namespace http_server {
// Placeholder bodies; the server implementation replaces them.
std::string Context::Path() const {
  auto t = request.target();
  auto q = t.find('?');
  return std::string(q == std::string_view::npos ? t : t.substr(0, q));
}
std::string Context::Query(std::string_view) const { return ""; }
void Context::Write(unsigned status, std::string_view content_type, std::string body) {
  response.result(status);
  response.set(boost::beast::http::field::content_type, content_type);
  response.body() = std::move(body);
}
}  // namespace http_server
