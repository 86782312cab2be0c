#include "http_server/basic_auth.h"

#include <vector>

namespace http_server {

namespace http = boost::beast::http;

std::string Base64Encode(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (std::size_t rest = in.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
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
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}
}  // namespace

Middleware BasicAuth(const std::map<std::string, std::string>& accounts, std::string realm) {
  if (realm.empty()) realm = "Authorization Required";
  std::vector<std::string> expected;
  for (const auto& [user, password] : accounts) expected.push_back("Basic " + Base64Encode(user + ":" + password));
  std::string challenge = "Basic realm=" + Quote(realm);
  return [expected = std::move(expected), challenge = std::move(challenge)](Context& ctx, const Next& next) {
    std::string_view got = ctx.request[http::field::authorization];
    bool ok = false;
    for (const auto& e : expected) ok |= ConstantTimeEqual(got, e);
    if (!ok) {
      ctx.response.result(401);
      ctx.response.set(http::field::www_authenticate, challenge);
      ctx.response.body().clear();
      return;
    }
    next();
  };
}

}  // namespace http_server
