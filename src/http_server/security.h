// What the HTTP server does against a hostile client before any handler runs: who sent a
// request, refusing what a browser marks as cross-site, limiting failed sign-ins per source
// address (and logging them in one fixed shape), and keeping secrets out of the request log.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "http_server/mount.h"

namespace http_server {

// The connection puts the client's address into this header of every request it reads
// (replacing any the client sent), so that gates, handlers and mounts all see it.
inline constexpr const char* kPeerHeader = "X-Velmora-Peer";

// The source address of a request ("" when the connection did not say).
std::string Peer(const HttpRequest& req);
// Writes the address (an IPv4 address mapped into IPv6 written as IPv4) into kPeerHeader.
void SetPeer(HttpRequest& req, const std::string& address);

// True when a browser marks the request as coming from another origin: an Origin header
// that names another scheme-less host and port than the request's Host (or is "null"), or
// Sec-Fetch-Site "cross-site" or "same-site" (a neighbour of the same site, another port
// included). Requests without those headers (curl, PMS and CRM clients) are never cross-site.
bool CrossSite(const HttpRequest& req);

// A refusal of a cross-site request: 403 with a short text.
void RefuseCrossSite(HttpResponse& res);

// Failed sign-ins per source address: after `max_failures` within `window`, every further
// attempt from that address is refused for `block` (then counting starts over). Each
// failure is logged at warning level, at most one line per address per second, as
//
//   sign-in failed at <UTC time, ISO 8601> from <address> user <name or -> route <route>[ (<n> more suppressed)]
//
// User names are cut to 64 characters, anything but [A-Za-z0-9._@+-] written as "?";
// passwords are never given to it. The server's one guard is its owner's, handed to basic
// authentication, Socket.IO's sign-in and the Zoho click-to-dial token alike, so that an
// address blocked on one is blocked on all.
class SignInGuard {
 public:
  struct Options {
    std::size_t max_failures = 10;
    std::chrono::seconds window{60};
    std::chrono::seconds block{60};
    std::size_t max_addresses = 16384;  // addresses remembered at once
    bool log = true;  // the warning lines (tests turn them off)
    // The time (tests); none: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> clock;
  };
  SignInGuard() : SignInGuard(Options{}) {}
  explicit SignInGuard(Options options) : options_(options) {}

  // True when attempts from `address` are refused now.
  bool Blocked(const std::string& address);
  // Counts and logs one failed sign-in.
  void Failed(const std::string& address, std::string_view user, std::string_view route);
  // Forgets everything (tests).
  void Reset();

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::deque<Clock::time_point> failures;  // the last ones, within the window
    Clock::time_point blocked_until{};
    Clock::time_point last_line{};
    std::uint64_t suppressed = 0;
  };
  void PruneLocked(Clock::time_point now);
  Clock::time_point Now() const { return options_.clock ? options_.clock() : Clock::now(); }

  Options options_;
  std::mutex mu_;
  std::map<std::string, Entry> by_address_;
};

// The answer to an attempt from a blocked address: 429 with Retry-After.
void RefuseTooMany(HttpResponse& res, std::chrono::seconds retry_after = std::chrono::seconds(60));

// The user name a "Basic ..." Authorization header names ("" when it is not one).
std::string BasicUser(std::string_view authorization);

// The request target as the request log may show it: the query of the Zoho click-to-dial
// receiver left out, and the values of parameters named authtoken, token, secret, password
// or key (any letter case) written as "***".
std::string RedactTarget(std::string_view target);

}  // namespace http_server
