/*
 * Admits or refuses requests by HTTP basic authentication: the acceptable header values are built
 * once, and the returned gate compares each request's header with them.
 */
#include "http_server/basic_auth.h"

#include <vector>

namespace http_server {

namespace http = boost::beast::http;

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The size goes into the result because missing bytes of `a` are read as zero: without it "x"
  // would equal "x" followed by a zero byte.
  unsigned diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < b.size(); ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    diff |= x ^ static_cast<unsigned char>(b[i]);
  }
  return diff == 0;
}

namespace {
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // The realm is sent as a quoted string, so a quote or backslash inside it needs a backslash in
    // front: a"b becomes "a\"b".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}
}  // namespace

Gate BasicAuthGate(const std::map<std::string, std::string>& accounts, std::string realm) {
  if (realm.empty()) realm = "Authorization Required";
  std::vector<std::string> expected;
  for (const auto& [user, password] : accounts) expected.push_back("Basic " + Base64Encode(user + ":" + password));
  std::string challenge = "Basic realm=" + Quote(realm);
  return [expected = std::move(expected), challenge = std::move(challenge)](Context& ctx) {
    std::string_view got = ctx.request[http::field::authorization];
    bool ok = false;
    for (const auto& e : expected) ok |= ConstantTimeEqual(got, e);
    if (!ok) {
      ctx.response.result(401);
      ctx.response.set(http::field::www_authenticate, challenge);
      ctx.response.body().clear();
    }
    return ok;
  };
}

}  // namespace http_server
