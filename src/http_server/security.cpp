/*
 * Works on a request's headers, its source address and its target, mostly with stateless
 * functions. The address that SetPeer stores is what Peer reads back, and it can serve as the key
 * under which SignInGuard counts failures. The guard's two calls split the work: Blocked only
 * looks, Failed counts, starts a block and logs, so a caller has to ask the first before a sign-in
 * and report to the second after a bad one. Both share one table under one mutex, so they may be
 * called from several threads.
 */
#include "http_server/security.h"

#include <fmt/format.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <ctime>

#include "logging/logging.h"

namespace http_server {

namespace http = boost::beast::http;

std::string Peer(const HttpRequest& req) { return std::string(req[kPeerHeader]); }

void SetPeer(HttpRequest& req, const std::string& address) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(address, ec);
  // The order of the tests matters: to_v6() throws on an IPv4 address. Rewriting the mapped form
  // gives a client one key whether it came through an IPv4 or a dual-stack socket. Text that does
  // not parse, the empty string included, is stored unchanged.
  if (!ec && a.is_v6() && a.to_v6().is_v4_mapped())
    req.set(kPeerHeader, boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).to_string());
  else
    req.set(kPeerHeader, address);
}

namespace {

struct HostPort {
  std::string host;
  std::string port;  // "" when not given
};

// "host", "host:port", "[v6]" or "[v6]:port"; false when it is none of those.
bool SplitHostPort(std::string_view s, HostPort* out) {
  if (s.empty()) return false;
  if (s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos) return false;
    // The brackets stay part of the host, so both sides of a comparison must carry them.
    out->host = std::string(s.substr(0, close + 1));
    s.remove_prefix(close + 1);
    if (s.empty()) return true;
    if (s.front() != ':') return false;
    out->port = std::string(s.substr(1));
    return true;
  }
  auto colon = s.rfind(':');
  out->host = std::string(s.substr(0, colon));
  if (colon != std::string_view::npos) out->port = std::string(s.substr(colon + 1));
  return !out->host.empty();
}

bool SameOrigin(std::string_view origin, std::string_view host_header) {
  auto sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  std::string scheme(origin.substr(0, sep));
  std::string_view rest = origin.substr(sep + 3);
  if (rest.find('/') != std::string_view::npos) return false;  // an origin has no path
  HostPort from, to;
  if (!SplitHostPort(rest, &from) || !SplitHostPort(host_header, &to)) return false;
  // A Host header carries no scheme, so both sides take their default port from the origin's. An
  // https origin without a port matches a Host ending in ":443"; any scheme but http and https
  // never matches.
  const char* fallback = boost::iequals(scheme, "https") ? "443" : boost::iequals(scheme, "http") ? "80" : nullptr;
  if (!fallback) return false;
  if (from.port.empty()) from.port = fallback;
  if (to.port.empty()) to.port = fallback;
  return boost::iequals(from.host, to.host) && from.port == to.port;
}

}  // namespace

// A harmless Sec-Fetch-Site value does not settle the matter: an Origin header, when there is one,
// must still match Host. An Origin of "null" has no "://" and so counts as cross-site.
bool CrossSite(const HttpRequest& req) {
  std::string_view site = req["Sec-Fetch-Site"];
  if (boost::iequals(site, "cross-site") || boost::iequals(site, "same-site")) return true;
  auto origin = req.find(http::field::origin);
  if (origin == req.end()) return false;
  return !SameOrigin(origin->value(), req[http::field::host]);
}

void RefuseCrossSite(HttpResponse& res) {
  res.result(403);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = "403 cross-site request refused";
}

void RefuseTooMany(HttpResponse& res, std::chrono::seconds retry_after) {
  res.result(429);
  res.set(http::field::retry_after, std::to_string(retry_after.count()));
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = "429 too many failed sign-ins";
}

bool SignInGuard::Blocked(const std::string& address) {
  std::lock_guard lock(mu_);
  // Looks up with find, not operator[], so that asking about an unknown address adds no entry.
  auto it = by_address_.find(address);
  return it != by_address_.end() && Now() < it->second.blocked_until;
}

// The caller must hold mu_. With max_addresses at least 1, this leaves room for one new entry.
void SignInGuard::PruneLocked(Clock::time_point now) {
  for (auto it = by_address_.begin(); it != by_address_.end();) {
    const Entry& e = it->second;
    // Failures are appended in time order, so the last one tells whether the whole list has aged
    // out.
    bool quiet = now >= e.blocked_until && (e.failures.empty() || now - e.failures.back() >= options_.window);
    it = quiet ? by_address_.erase(it) : std::next(it);
  }
  // Still full (a flood from very many addresses): the oldest windows go.
  while (by_address_.size() >= options_.max_addresses) {
    auto oldest = by_address_.begin();
    // An entry's age is the later of its block's end and its last failure. A block ends in the
    // future, so blocked addresses tend to outlast those with failures alone.
    auto last = [](const Entry& e) { return std::max(e.blocked_until, e.failures.empty() ? Clock::time_point{}
                                                                                        : e.failures.back()); };
    for (auto it = by_address_.begin(); it != by_address_.end(); ++it)
      if (last(it->second) < last(oldest->second)) oldest = it;
    by_address_.erase(oldest);
  }
}

namespace {

std::string SafeUser(std::string_view user) {
  if (user.empty()) return "-";
  std::string out;
  for (char c : user.substr(0, 64)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '@' || c == '+' || c == '-';
    out += ok ? c : '?';
  }
  return out;
}

std::string SafeRoute(std::string_view route) {
  // The query goes first, since it may carry tokens.
  route = route.substr(0, route.find('?'));
  std::string out;
  for (char c : route.substr(0, 200)) out += (c > ' ' && c < 0x7f) ? c : '?';
  return out.empty() ? "-" : out;
}

std::string UtcNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

void SignInGuard::Failed(const std::string& address, std::string_view user, std::string_view route) {
  std::string line;
  {
    std::lock_guard lock(mu_);
    auto now = Now();
    // Pruning has to come before the insertion: a fresh entry has no failures and no block, so it
    // would look quiet and be erased.
    if (!by_address_.count(address) && by_address_.size() >= options_.max_addresses) PruneLocked(now);
    Entry& e = by_address_[address];
    while (!e.failures.empty() && now - e.failures.front() >= options_.window) e.failures.pop_front();
    e.failures.push_back(now);
    // With the defaults, the tenth failure in less than 60 seconds starts the block.
    if (e.failures.size() >= options_.max_failures) {
      // Blocked for a while; what came before does not count after it.
      e.blocked_until = now + options_.block;
      e.failures.clear();
    }
    // The failure is already counted here; only its line is held back. Failures at 0, 0.3, 0.6 and
    // 1.2 seconds give two lines, the second ending in "(2 more suppressed)".
    if (e.last_line != Clock::time_point{} && now - e.last_line < std::chrono::seconds(1)) {
      ++e.suppressed;
      return;
    }
    e.last_line = now;
    line = fmt::format("sign-in failed at {} from {} user {} route {}", UtcNow(), address.empty() ? "-" : address,
                       SafeUser(user), SafeRoute(route));
    if (e.suppressed > 0) line += fmt::format(" ({} more suppressed)", e.suppressed);
    e.suppressed = 0;
  }
  // Logged after the lock is released, so that slow output does not hold up other sign-ins.
  if (options_.log) logging::NewLogger().Warning(line);
}

void SignInGuard::Reset() {
  std::lock_guard lock(mu_);
  by_address_.clear();
}

std::string BasicUser(std::string_view authorization) {
  if (!authorization.starts_with("Basic ")) return "";
  std::string_view in = authorization.substr(6);
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  // Each character adds 6 bits, and a byte is taken out once 8 are there. "YTpi" has the values
  // 24, 19, 41 and 34 and decodes to "a:b", of which "a" is returned. Old bits shifted out of the
  // unsigned acc do no harm, as the mask keeps only the current byte.
  for (char c : in.substr(0, 512)) {
    if (c == '=') break;
    int v = value(c);
    if (v < 0) return "";
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Drops the password; text without a colon is returned whole.
  return out.substr(0, out.find(':'));
}

namespace {
std::string PercentDecoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Checking both digits first keeps std::stoi from throwing; a malformed escape is copied as it
    // stands.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}
}  // namespace

std::string RedactTarget(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string_view path = target.substr(0, q);
  std::string_view query = target.substr(q + 1);
  if (path == "/pbx/zoho/clicktodial" || path == "/pbx/zoho/clicktodial/") return std::string(path) + "?***";
  std::string out(path);
  out += '?';
  bool first = true;
  while (true) {
    auto amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    auto eq = param.find('=');
    std::string_view name = param.substr(0, eq);
    if (!first) out += '&';
    first = false;
    // Names are compared decoded and by their end, so "auth%74oken" and "client_secret" count.
    std::string decoded = PercentDecoded(name);
    bool secret = false;
    // Matching by the end also masks names such as "apikey".
    for (const char* s : {"authtoken", "token", "secret", "password", "key"}) secret |= boost::iends_with(decoded, s);
    // The name is written as it was sent, not decoded: "a=1&client_secret=s&b" becomes
    // "a=1&client_secret=***&b".
    if (secret && eq != std::string_view::npos) {
      out += name;
      out += "=***";
    } else {
      out += param;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace http_server
