// Click-to-dial: a call placed from a record. velmora rings the caller's extension and,
// when it answers, dials the number, through an AMI Originate of the extension's channel
// into the dialplan context its own phone dials in (Asterisk's PJSIPShowEndpoint says
// which), so a call has the rights of that phone and no more; where the context cannot be
// told, no call is placed. The integration settings narrow it further: clickToDialAllow
// (number prefixes, separated by commas; empty: whatever the dial plan allows) and
// clickToDialPerHour (calls per extension per hour, 20 when unset). Three ways in:
//
//   POST /pbx/call                      {"from": "<extension>", "to": "<number>"}, API account
//   /pbx/zoho/clicktodial               Zoho PhoneBridge's click-to-dial request ("tonumber"
//                                       and the "extension" given at registration), allowed
//                                       by the token of the integration settings
//                                       (zohoClickToDialToken); cross-site requests refused
//   POST|DELETE /pbx/zoho/clicktodial/registration
//                                       registers (withdraws) the address of the setting
//                                       zohoClickToDialUri with PhoneBridge
//
// A placed call's Linkedid is the id in the answer ("call_id"), so it can be followed in the
// Socket.IO stream and in the CRM feeds.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "http_server/engine.h"
#include "http_server/security.h"
#include "storage/mysql/mysql.h"

namespace ami {
class ActionSender;
}
namespace httpclient {
class Engine;
}

namespace clicktodial {

// Why the call cannot be placed ("" when it can): unknown or non-numeric extension, a number
// that is not digits with an optional leading "+" (feature codes with "*" or "#" are
// refused), empty fields.
std::string Refuse(mysql::Engine& db, const std::string& from, const std::string& to);

// The calls counted against the rate limits, by every way in of one click-to-dial.
class Limits {
 public:
  // True and counted when one more call from `from` is allowed now: under the cap on its
  // calls still within their answer time, fewer than `per_hour` in the last hour, and
  // under the cap on everybody's calls in the last second (the caps are clicktodial.cpp's).
  bool Take(const std::string& from, std::size_t per_hour);

 private:
  using Clock = std::chrono::steady_clock;
  std::mutex mu_;
  std::deque<Clock::time_point> recent_;
  std::map<std::string, std::deque<Clock::time_point>> by_extension_;
};

// Places the call through `actions`, counted in `limits`; its id in *call_id. The error
// text is the answer's message.
std::string Place(mysql::Engine& db, ami::ActionSender& actions, Limits& limits, const std::string& from,
                  const std::string& to, std::string* call_id);

// What the routes use besides the request; all must outlive the routes.
struct Parts {
  // The extensions are checked here.
  mysql::Engine& db;
  // The Zoho token's failed attempts count with the server's other sign-ins.
  http_server::SignInGuard& guard;
  // Whether the API port speaks TLS: the registration then asks for an https:// address.
  bool serves_tls = false;
  // Calls are placed through the AMI session's actions.
  ami::ActionSender& ami;
  // The Zoho registration goes through the API's CRM request engine.
  httpclient::Engine& crm_requests;
  // The calls of both ways in count against the same limits.
  Limits& limits;
};

void AddRouter(http_server::Engine& engine, http_server::Group& pbx, const Parts& parts);

}  // namespace clicktodial
