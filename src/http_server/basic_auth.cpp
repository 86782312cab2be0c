/*
 * Turns each account into the full header value a client must send, once, so that a request is
 * matched by comparison alone. The returned lambda then runs its checks in a fixed order: blocked
 * address, credentials, route permission. The first to fail fills in the response and returns
 * false; true leaves the response untouched.
 */
#include "http_server/basic_auth.h"

#include <vector>

namespace http_server {

namespace http = boost::beast::http;

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Unequal lengths must count by themselves: "ab" against "ab" plus a NUL byte gives only zero
  // XORs, as the missing byte reads as 0.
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
    // Keeps a quote in the realm from ending the string early: a"b becomes "a\"b".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}
}  // namespace

Gate BasicAuthGate(const std::map<std::string, std::string>& accounts, std::string realm, SignInGuard* guard,
                   RoutePermission permission) {
  if (realm.empty()) realm = "Authorization Required";
  // Parallel to expected: the index of a match also names the user.
  std::vector<std::string> users;
  std::vector<std::string> expected;
  for (const auto& [user, password] : accounts) {
    users.push_back(user);
    expected.push_back("Basic " + Base64Encode(user + ":" + password));
  }
  std::string challenge = "Basic realm=" + Quote(realm);
  // guard is captured as a bare pointer, so it must outlive the gate.
  return [users = std::move(users), expected = std::move(expected), challenge = std::move(challenge), guard,
          permission = std::move(permission)](Context& ctx) {
    const std::string peer = Peer(ctx.request);
    if (guard && guard->Blocked(peer)) {
      RefuseTooMany(ctx.response);
      return false;
    }
    std::string_view got = ctx.request[http::field::authorization];
    // The size stands for no match; with no accounts it is 0 and stays so.
    std::size_t matched = expected.size();
    for (std::size_t i = 0; i < expected.size(); ++i) {
      // Every account is compared in full; which one matched is picked without a branch
      // on the comparison, so timing tells nothing about it.
      bool eq = ConstantTimeEqual(got, expected[i]);
      matched = eq ? i : matched;
    }
    if (matched == expected.size()) {
      // A request without credentials is a browser's first one (or a probe), not a guess.
      if (guard && !got.empty()) guard->Failed(peer, BasicUser(got), ctx.Path());
      ctx.response.result(401);
      ctx.response.set(http::field::www_authenticate, challenge);
      ctx.response.body().clear();
      return false;
    }
    // The credentials were right here, so a 403 is not counted in guard.
    if (permission && !permission(users[matched], ctx.Path())) {
      ctx.response.result(403);
      ctx.response.set(http::field::content_type, "text/plain; charset=utf-8");
      ctx.response.body() = "403 this account does not open this route";
      return false;
    }
    return true;
  };
}

}  // namespace http_server
