/*
 * Places calls through AMI for two HTTP entrances and registers the callback of one of them with
 * PhoneBridge. Both entrances end in Place, which checks the numbers, the allowed prefixes and the
 * rate limits, asks Asterisk for the extension's dial plan context and then sends the Originate.
 * The callback entrance first checks a token, the same one the registration hands out. The Limits
 * object is shared by concurrent requests and guards itself with a mutex; the integration settings
 * are loaded anew for each request that needs them.
 */
#include "api/admin/clicktodial/clicktodial.h"

#include <fmt/format.h>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "ami/ami.h"
#include "api/response.h"
#include "configs/config.h"
#include "http_server/basic_auth.h"
#include "http_server/json_body.h"
#include "http_server/security.h"
#include "http_server/tls.h"
#include "httpclient/httpclient.h"
#include "logging/logging.h"
#include "storage/mysql/mysql.h"
#include "utils/uuid.h"

namespace clicktodial {

namespace {

using Clock = std::chrono::steady_clock;

// A phone rings for at most this long before the call is given up.
constexpr int kAnswerTimeoutMs = 30000;
// Calls of one extension still within their answer time, and calls placed in the last
// second, at most. More is a script or a stuck button, not a person.
constexpr std::size_t kPerExtension = 3;
// Counted over all extensions together, unlike the caps per extension.
constexpr std::size_t kPerSecond = 5;
// Calls of one extension in the last hour, unless the integration setting says otherwise.
constexpr std::size_t kPerHourDefault = 20;
// The name and place of the token PhoneBridge sends with every click-to-dial request.
constexpr const char* kTokenName = "authtoken";
// Read both when the token is registered and when a request is checked, so changing the setting
// means registering again.
constexpr const char* kTokenSetting = "zohoClickToDialToken";

}  // namespace

// Checks and counts under one lock, so two simultaneous requests cannot both take the last free
// place. A refused call is not recorded and does not lengthen the wait. With per_hour 0 every call
// is refused, since an empty list already reaches the cap.
bool Limits::Take(const std::string& from, std::size_t per_hour) {
  std::lock_guard lock(mu_);
  auto now = Clock::now();
  while (!recent_.empty() && now - recent_.front() >= std::chrono::seconds(1)) recent_.pop_front();
  // This creates the entry when the extension has none; the refusal below erases it again if it is
  // still empty.
  auto& mine = by_extension_[from];
  while (!mine.empty() && now - mine.front() >= std::chrono::hours(1)) mine.pop_front();
  // Goes by age alone: a call counts for 30 seconds even if it was answered or given up earlier.
  // With calls at 0, 10 and 20 s, a fourth at 25 s finds three and is refused; at 31 s it finds
  // two and may pass.
  std::size_t ringing = 0;
  for (auto t : mine) ringing += now - t < std::chrono::milliseconds(kAnswerTimeoutMs) ? 1 : 0;
  if (recent_.size() >= kPerSecond || ringing >= kPerExtension || mine.size() >= per_hour) {
    if (mine.empty()) by_extension_.erase(from);
    return false;
  }
  recent_.push_back(now);
  mine.push_back(now);
  // Extensions that have not called for an hour go, so the map stays small.
  for (auto it = by_extension_.begin(); it != by_extension_.end();) {
    // Times are appended in order, so back() is the newest call and its age decides for the whole
    // list. The entry of `from` survives the sweep, having just got a new time.
    if (it->second.empty() || now - it->second.back() >= std::chrono::hours(1))
      it = by_extension_.erase(it);
    else
      ++it;
  }
  return true;
}

namespace {

// True for 1 to 32 ASCII digits. Place relies on this to put both numbers into AMI headers and
// dial strings without escaping.
bool Digits(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

void Answer(http_server::Context& ctx, const std::string& err, const std::string& call_id) {
  if (!err.empty()) return api::kResponse.Error(ctx, 400, err);
  api::kResponse.Success(ctx, {{"description", "success"}, {"call_id", call_id}});
}

// POST /pbx/call
void call(http_server::Context& ctx, mysql::Engine& db, ami::ActionSender& actions, Limits& limits) {
  http_server::JsonBody body;
  std::string err;
  if (!body.Parse(ctx.Body(), &err)) return api::kResponse.Error(ctx, 400, err);
  std::string from = body.String("from", &err);
  std::string to = body.String("to", &err);
  if (!err.empty()) return api::kResponse.Error(ctx, 400, err);
  std::string id;
  err = Place(db, actions, limits, from, to, &id);
  Answer(ctx, err, id);
}

// A request value from the query or, for a form post, from the body.
std::string Param(const http_server::Context& ctx, std::string_view key) {
  // The query wins over the body. The content type is searched rather than compared, so a trailing
  // "; charset=utf-8" does not matter; the "?" put before the body lets the URL parser read it as
  // a query string.
  std::string v = ctx.Query(key);
  if (!v.empty()) return v;
  if (ctx.request[boost::beast::http::field::content_type].find("application/x-www-form-urlencoded") ==
      std::string_view::npos)
    return "";
  return http_server::UrlParam("?" + ctx.Body(), key);
}

// PhoneBridge's click-to-dial request.
void zohoClickToDial(http_server::Context& ctx, mysql::Engine& db, ami::ActionSender& actions, Limits& limits,
                     http_server::SignInGuard& guard) {
  std::string err;
  auto ini = configs::LoadIntegrationSettings(&err);
  // Unreadable settings give an empty token, which ends in the 401 below like a token that was not
  // configured.
  const std::string token = ini ? ini->Get("general", kTokenSetting) : "";
  const std::string peer = http_server::Peer(ctx.request);
  // Asked before the token is looked at, so a blocked peer is refused even with the right one.
  if (guard.Blocked(peer)) return http_server::RefuseTooMany(ctx.response);
  std::string got(ctx.request[kTokenName]);
  if (got.empty()) got = Param(ctx, kTokenName);
  // Without a configured token nobody is let in.
  if (token.empty() || !http_server::ConstantTimeEqual(got, token)) {
    // A request without a token gets the 401 but does not count as a failed sign-in.
    if (!got.empty()) guard.Failed(peer, "", ctx.Path());
    ctx.response.result(401);
    return;
  }
  std::string id;
  err = Place(db, actions, limits, Param(ctx, "extension"), Param(ctx, "tonumber"), &id);
  Answer(ctx, err, id);
}

// POST/DELETE /pbx/zoho/clicktodial/registration
void zohoRegistration(http_server::Context& ctx, httpclient::Engine& requests, bool serves_tls) {
  const bool withdraw = ctx.request.method() == boost::beast::http::verb::delete_;
  http_server::JsonBody body;
  std::string err;
  if (!body.Parse(ctx.Body(), &err)) return api::kResponse.Error(ctx, 400, err);
  std::string zohouser = body.String("zohouser", &err);
  std::string extension = body.String("extension", &err);
  std::string uri = body.String("uri", &err);
  if (!err.empty()) return api::kResponse.Error(ctx, 400, err);
  // A withdrawal names just the zohouser, so the extension is checked for a registration only.
  if (!withdraw && !Digits(extension)) return api::kResponse.Error(ctx, 400, "\"extension\": not an extension number");
  auto ini = configs::LoadIntegrationSettings(&err);
  if (!ini) return api::kResponse.Error(ctx, 400, "cannot read /etc/asterisk/corvana.conf: " + err);
  const std::string base = ini->Get("general", "zohoUrl");
  const std::string access = ini->Get("general", "zohoAccessToken");
  const std::string token = ini->Get("general", kTokenSetting);
  if (base.empty() || access.empty() || token.empty())
    return api::kResponse.Error(ctx, 400,
                                "/etc/asterisk/corvana.conf not set zohoUrl or zohoAccessToken or zohoClickToDialToken");
  // The token goes to this one configured address only: never to one the request names,
  // in its body or by its Host header.
  const std::string configured = ini->Get("general", "zohoClickToDialUri");
  if (!withdraw && configured.empty())
    return api::kResponse.Error(ctx, 400,
                                "/etc/asterisk/corvana.conf not set zohoClickToDialUri: the address PhoneBridge "
                                "calls back, to which the click-to-dial token is sent");
  if (!uri.empty() && uri != configured)
    return api::kResponse.Error(ctx, 400, "\"uri\": not accepted; the address is the setting zohoClickToDialUri");
  // With TLS on, the token would otherwise travel to PhoneBridge's callbacks in clear text.
  if (!withdraw && serves_tls && configured.rfind("https://", 0) != 0)
    return api::kResponse.Error(ctx, 400,
                                "/etc/asterisk/corvana.conf: zohoClickToDialUri must be an https:// address while "
                                "the API speaks TLS");
  // From here the request's own "uri" plays no part: it was either empty or equal to the setting.
  uri = configured;

  using httpclient::QueryEscape;
  std::string url = base + "/phonebridge/v3/clicktodial?";
  if (withdraw) {
    url += "zohouser=" + QueryEscape(zohouser);
  } else {
    // The names here are a contract with zohoClickToDial, which looks for the token under
    // kTokenName and for the caller under "extension". Both values are JSON texts, so they are
    // escaped as a whole before they go into the URL.
    nlohmann::json auth = {{"name", kTokenName}, {"value", token}};
    nlohmann::json params = nlohmann::json::array({{{"name", "extension"}, {"value", extension}}});
    url += "clicktodialuri=" + QueryEscape(uri) + "&authorizationparam=" + QueryEscape(auth.dump()) +
           "&clicktodialparam=" + QueryEscape(params.dump());
    if (!zohouser.empty()) url += "&zohouser=" + QueryEscape(zohouser);
  }
  if (!httpclient::ValidUrl(url)) return api::kResponse.Error(ctx, 400, "zoho click-to-dial: malformed zohoUrl");
  httpclient::Request req;
  req.method = withdraw ? "DELETE" : "POST";
  req.url = url;
  req.headers.emplace_back("Authorization", "Bearer " + access);
  // The click-to-dial token is listed in its escaped form too, because the URL carries it that way
  // and an error text may quote the URL.
  const std::vector<std::string> secrets = {access, token, QueryEscape(token)};
  // The answer is sent from the completion callback, after this handler has returned. The callback
  // therefore owns the deferred reply and the secrets and builds its response in a fresh Context
  // instead of touching ctx.
  httpclient::PerformAsync(requests, req, [reply = ctx.Defer(), secrets](httpclient::Result r) {
    http_server::Context answer(http_server::NoRequest());
    std::string error = httpclient::Redact(r.error, secrets);
    if (!r.got_status) {
      api::kResponse.Error(answer, 400, "zoho click-to-dial: request failed: " + error);
    } else if (!r.Ok()) {
      api::kResponse.Error(answer, 400, "zoho click-to-dial: cannot read the answer: " + error);
    } else if (r.code < 200 || r.code > 299) {
      // Zoho's own status goes into the message while our answer stays a 400. The body is made
      // valid UTF-8 first, since it ends up in a JSON answer.
      api::kResponse.Error(answer, 400, fmt::format("zoho click-to-dial: Zoho answered {}: {}", r.status,
                                                    httpclient::Redact(httpclient::ToValidUtf8(r.body), secrets)));
    } else {
      api::kResponse.Success(answer, {{"description", "success"}});
    }
    reply(std::move(answer.response));
  });
}

}  // namespace

// The cheap checks come first, so the database is asked only about well-formed numbers. The test
// for an empty `to` must stay ahead of number.front(), which needs at least one character.
std::string Refuse(mysql::Engine& db, const std::string& from, const std::string& to) {
  if (from.empty()) return "\"from\": missing";
  if (to.empty()) return "\"to\": missing";
  if (!Digits(from)) return "\"from\": not an extension number";
  std::string_view number = to;
  // Feature codes ("*", "#") change the PBX's settings rather than ring anyone: never.
  if (number.front() == '+') number.remove_prefix(1);
  // "+4930123" is checked as "4930123" and passes; "+" alone leaves nothing and "++49" leaves a
  // sign, so both are refused.
  if (!Digits(number)) return "\"to\": not a number to dial (digits, with an optional leading \"+\")";
  std::vector<mysql::Row> rows;
  if (auto err = db.Query("select exten from t_extension_digital where exten=?", {from}, &rows); !err.empty())
    return err;
  if (rows.empty()) return fmt::format("\"from\": unknown extension {}", from);
  return "";
}

namespace {

// Splits at commas, spaces and semicolons and drops empty pieces: "+49, 0049;030" gives "+49",
// "0049" and "030", the gap between comma and space yielding nothing.
std::vector<std::string> AllowedPrefixes(std::string_view setting) {
  std::vector<std::string> out;
  while (!setting.empty()) {
    auto sep = setting.find_first_of(", ;");
    std::string_view item = setting.substr(0, sep);
    if (!item.empty()) out.emplace_back(item);
    if (sep == std::string_view::npos) break;
    setting.remove_prefix(sep + 1);
  }
  return out;
}

// Compares plain text with no number normalisation: the prefix "0049" does not match "+4930123",
// so each way of writing a number needs its own prefix.
bool Allowed(const std::vector<std::string>& prefixes, std::string_view number) {
  if (prefixes.empty()) return true;
  for (const auto& p : prefixes)
    if (number.starts_with(p)) return true;
  return false;
}

// Returns the context, or "" with the reason in *err. Place takes "" as a refusal, so each path
// that returns "" has to set *err.
std::string EndpointContext(ami::ActionSender& actions, const std::string& extension, std::string* err) {
  err->clear();
  ami::ActionResult r = actions.Send({{"Action", "PJSIPShowEndpoint"}, {"Endpoint", extension}});
  if (!r.error.empty()) {
    *err = r.error == ami::kNotConnected ? "no AMI session: not connected to asterisk" : r.error;
    return "";
  }
  if (r.response.Get("Response") != "Success") {
    *err = std::string(r.response.Get("Message"));
    if (err->empty()) *err = "PJSIPShowEndpoint failed";
    return "";
  }
  for (const auto& ev : r.events) {
    if (ev.Get("Event") != "EndpointDetail") continue;
    // A detail event that names another object is skipped; one that names none is accepted as the
    // answer for this extension.
    if (ev.Get("ObjectName") != "" && ev.Get("ObjectName") != extension) continue;
    std::string context(ev.Get("Context"));
    if (context.empty()) *err = "the endpoint has no context";
    return context;
  }
  *err = "no endpoint detail in the answer";
  return "";
}

}  // namespace

std::string Place(mysql::Engine& db, ami::ActionSender& actions, Limits& limits, const std::string& from,
                  const std::string& to, std::string* call_id) {
  if (auto refused = Refuse(db, from, to); !refused.empty()) return refused;
  std::string err;
  auto ini = configs::LoadIntegrationSettings(&err);
  if (!ini) return "cannot read /etc/asterisk/corvana.conf: " + err;
  // `to` is passed as the caller wrote it, including a leading "+".
  if (!Allowed(AllowedPrefixes(ini->Get("general", "clickToDialAllow")), to))
    return fmt::format("\"to\": {} is not among the numbers clickToDialAllow lets click-to-dial call", to);
  std::size_t per_hour = kPerHourDefault;
  if (const std::string& v = ini->Get("general", "clickToDialPerHour"); !v.empty()) {
    // At most six digits are let through, so std::stoul can neither throw nor overflow.
    if (!Digits(v) || v.size() > 6) return "/etc/asterisk/corvana.conf: clickToDialPerHour is not a number";
    per_hour = std::stoul(v);
  }
  // Comes after the checks on numbers and settings, so calls they refuse use up no allowance. A
  // call that fails further down, in the context look-up or the Originate, stays counted.
  if (!limits.Take(from, per_hour)) return "too many calls";
  // The call runs in the context the extension's own phone dials in, so it has exactly the
  // rights of that phone's dial plan (a checked-out room's included); when Asterisk cannot
  // say which context that is, no call is placed.
  std::string context = EndpointContext(actions, from, &err);
  if (context.empty()) return fmt::format("cannot tell the dial plan context of extension {}: {}", from, err);
  // Chosen here rather than read back from Asterisk, so the id is known before the channel exists
  // and can be returned at once.
  const std::string id = utils::NewUUIDv4();
  // The extension's phone shows the number it is about to call; the call's first channel
  // gets the id as its Uniqueid, which makes it the Linkedid of the whole call.
  ami::ActionResult r = actions.Send({{"Action", "Originate"},
                                      {"Channel", "PJSIP/" + from},
                                      {"Context", context},
                                      {"Exten", to},
                                      {"Priority", "1"},
                                      {"CallerID", fmt::format("\"{}\" <{}>", to, to)},
                                      {"Timeout", std::to_string(kAnswerTimeoutMs)},
                                      {"ChannelId", id},
                                      {"Async", "true"}});
  if (!r.error.empty()) {
    if (r.error == ami::kNotConnected) return "no AMI session: not connected to asterisk";
    return "originate: " + r.error;
  }
  // With Async set, Success means that Asterisk has accepted the request, not that the phone rang
  // or was answered.
  if (r.response.Get("Response") != "Success") return "originate: " + std::string(r.response.Get("Message"));
  logging::NewLogger().Info(fmt::format("click-to-dial {} -> {} in {}: call {}", from, to, context, id));
  *call_id = id;
  return "";
}

// The handlers capture the objects that `parts` refers to, and serves_tls by value, so `parts`
// itself may be a temporary.
void AddRouter(http_server::Engine& engine, http_server::Group& pbx, const Parts& parts) {
  pbx.POST("/call", [&db = parts.db, &actions = parts.ami, &limits = parts.limits](http_server::Context& ctx) {
    call(ctx, db, actions, limits);
  });
  auto registration = [&requests = parts.crm_requests, tls = parts.serves_tls](http_server::Context& ctx) {
    zohoRegistration(ctx, requests, tls);
  };
  pbx.Handle("POST", "/zoho/clicktodial/registration", registration);
  pbx.Handle("DELETE", "/zoho/clicktodial/registration", registration);
  // PhoneBridge cannot send basic credentials: this one address has its own token instead.
  auto& zoho = engine.NewGroup("/pbx", http_server::RefusingCrossSite());
  auto click = [&db = parts.db, &actions = parts.ami, &limits = parts.limits,
                &guard = parts.guard](http_server::Context& ctx) { zohoClickToDial(ctx, db, actions, limits, guard); };
  // Both methods share one handler because Param finds the values in the query as well as in a
  // form body.
  zoho.GET("/zoho/clicktodial", click);
  zoho.POST("/zoho/clicktodial", click);
}

}  // namespace clicktodial
