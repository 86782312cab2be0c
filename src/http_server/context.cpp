#include "http_server/context.h"

#include <boost/url/parse.hpp>

namespace http_server {

std::string Context::Path() const {
  // Decoded, as the router matched it: "/pbx/char%2Dpmslink/checkin" is the route
  // "/pbx/char-pmslink/checkin", for access rights and metrics labels alike.
  auto t = request.target();
  if (auto url = boost::urls::parse_uri_reference(t)) return url->path();
  auto q = t.find('?');
  return std::string(q == std::string_view::npos ? t : t.substr(0, q));
}

std::string Context::Query(std::string_view key) const { return UrlParam(request.target(), key); }

std::string UrlParam(std::string_view target, std::string_view key) {
  auto url = boost::urls::parse_uri_reference(target);
  if (!url) return "";
  // Query strings from forms and most clients write a blank as "+".
  boost::urls::encoding_opts opts;
  // "a+b" reads as "a b", so a literal plus has to arrive as %2B.
  opts.space_as_plus = true;
  // The first of several equal keys wins, and a key without "=" reads like an absent one.
  for (auto param : url->params(opts))
    if (param.key == key) return param.has_value ? param.value : "";
  return "";
}

const HttpRequest& NoRequest() {
  // Static because a Context keeps only a reference to its request, which must outlive it.
  static const HttpRequest empty;
  return empty;
}

Reply Context::Defer() {
  deferred_ = true;
  // With no make_reply installed the answer is discarded.
  return make_reply ? make_reply() : Reply([](HttpResponse&&) {});
}

void Context::Write(unsigned status, std::string_view content_type, std::string body) {
  response.result(status);
  response.set(boost::beast::http::field::content_type, content_type);
  response.body() = std::move(body);
}

}  // namespace http_server
