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
constexpr std::size_t kPerSecond = 5;
// The name and place of the token PhoneBridge sends with every click-to-dial request.
constexpr const char* kTokenName = "authtoken";
constexpr const char* kTokenSetting = "zohoClickToDialToken";

class Limits {
 public:
  // True and counted when one more call from `from` is allowed now.
  bool Take(const std::string& from) {
    std::lock_guard lock(mu_);
    auto now = Clock::now();
    while (!recent_.empty() && now - recent_.front() >= std::chrono::seconds(1)) recent_.pop_front();
    auto& mine = by_extension_[from];
    while (!mine.empty() && now - mine.front() >= std::chrono::milliseconds(kAnswerTimeoutMs)) mine.pop_front();
    if (recent_.size() >= kPerSecond || mine.size() >= kPerExtension) {
      if (mine.empty()) by_extension_.erase(from);
      return false;
    }
    recent_.push_back(now);
    mine.push_back(now);
    // Entries of extensions that have called but are quiet now go, so the map stays small.
    for (auto it = by_extension_.begin(); it != by_extension_.end();) {
      if (!it->second.empty() && now - it->second.back() >= std::chrono::milliseconds(kAnswerTimeoutMs))
        it = by_extension_.erase(it);
      else
        ++it;
    }
    return true;
  }
  void Reset() {
    std::lock_guard lock(mu_);
    recent_.clear();
    by_extension_.clear();
  }

 private:
  std::mutex mu_;
  std::deque<Clock::time_point> recent_;
  std::map<std::string, std::deque<Clock::time_point>> by_extension_;
};

Limits& TheLimits() {
  static Limits limits;
  return limits;
}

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
void call(http_server::Context& ctx) {
  http_server::JsonBody body;
  std::string err;
  if (!body.Parse(ctx.Body(), &err)) return api::kResponse.Error(ctx, 400, err);
  std::string from = body.String("from", &err);
  std::string to = body.String("to", &err);
  if (!err.empty()) return api::kResponse.Error(ctx, 400, err);
  std::string id;
  err = Place(from, to, &id);
  Answer(ctx, err, id);
}

// A request value from the query or, for a form post, from the body.
std::string Param(const http_server::Context& ctx, std::string_view key) {
  std::string v = ctx.Query(key);
  if (!v.empty()) return v;
  if (ctx.request[boost::beast::http::field::content_type].find("application/x-www-form-urlencoded") ==
      std::string_view::npos)
    return "";
  return http_server::UrlParam("?" + ctx.Body(), key);
}

// PhoneBridge's click-to-dial request.
void zohoClickToDial(http_server::Context& ctx) {
  std::string err;
  auto ini = configs::LoadIntegrationSettings(&err);
  const std::string token = ini ? ini->Get("general", kTokenSetting) : "";
  std::string got(ctx.request[kTokenName]);
  if (got.empty()) got = Param(ctx, kTokenName);
  // Without a configured token nobody is let in.
  if (token.empty() || !http_server::ConstantTimeEqual(got, token)) {
    ctx.response.result(401);
    return;
  }
  std::string id;
  err = Place(Param(ctx, "extension"), Param(ctx, "tonumber"), &id);
  Answer(ctx, err, id);
}

// POST/DELETE /pbx/zoho/clicktodial/registration
void zohoRegistration(http_server::Context& ctx) {
  const bool withdraw = ctx.request.method() == boost::beast::http::verb::delete_;
  http_server::JsonBody body;
  std::string err;
  if (!body.Parse(ctx.Body(), &err)) return api::kResponse.Error(ctx, 400, err);
  std::string zohouser = body.String("zohouser", &err);
  std::string extension = body.String("extension", &err);
  std::string uri = body.String("uri", &err);
  if (!err.empty()) return api::kResponse.Error(ctx, 400, err);
  if (!withdraw && !Digits(extension)) return api::kResponse.Error(ctx, 400, "\"extension\": not an extension number");
  auto ini = configs::LoadIntegrationSettings(&err);
  if (!ini) return api::kResponse.Error(ctx, 400, "cannot read /etc/asterisk/corvana.conf: " + err);
  const std::string base = ini->Get("general", "zohoUrl");
  const std::string access = ini->Get("general", "zohoAccessToken");
  const std::string token = ini->Get("general", kTokenSetting);
  if (base.empty() || access.empty() || token.empty())
    return api::kResponse.Error(ctx, 400,
                                "/etc/asterisk/corvana.conf not set zohoUrl or zohoAccessToken or zohoClickToDialToken");
  if (uri.empty()) uri = ini->Get("general", "zohoClickToDialUri");
  if (uri.empty())
    uri = fmt::format("{}://{}/pbx/zoho/clicktodial", http_server::ServerTls() ? "https" : "http",
                      std::string(ctx.request[boost::beast::http::field::host]));

  using httpclient::QueryEscape;
  std::string url = base + "/phonebridge/v3/clicktodial?";
  if (withdraw) {
    url += "zohouser=" + QueryEscape(zohouser);
  } else {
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
  const std::vector<std::string> secrets = {access, token, QueryEscape(token)};
  httpclient::PerformAsync(req, [reply = ctx.Defer(), secrets](httpclient::Result r) {
    http_server::Context answer(http_server::NoRequest());
    std::string error = httpclient::Redact(r.error, secrets);
    if (!r.got_status) {
      api::kResponse.Error(answer, 400, "zoho click-to-dial: request failed: " + error);
    } else if (!r.Ok()) {
      api::kResponse.Error(answer, 400, "zoho click-to-dial: cannot read the answer: " + error);
    } else if (r.code < 200 || r.code > 299) {
      api::kResponse.Error(answer, 400, fmt::format("zoho click-to-dial: Zoho answered {}: {}", r.status,
                                                    httpclient::Redact(httpclient::ToValidUtf8(r.body), secrets)));
    } else {
      api::kResponse.Success(answer, {{"description", "success"}});
    }
    reply(std::move(answer.response));
  });
}

}  // namespace

std::string Refuse(const std::string& from, const std::string& to) {
  if (from.empty()) return "\"from\": missing";
  if (to.empty()) return "\"to\": missing";
  if (!Digits(from)) return "\"from\": not an extension number";
  std::string_view number = to;
  if (number.front() == '+' || number.front() == '*' || number.front() == '#') number.remove_prefix(1);
  if (!Digits(number)) return "\"to\": not a number to dial";
  std::vector<mysql::Row> rows;
  if (auto err = mysql::DB().Query("select exten from t_extension_digital where exten=?", {from}, &rows); !err.empty())
    return err;
  if (rows.empty()) return fmt::format("\"from\": unknown extension {}", from);
  return "";
}

std::string Place(const std::string& from, const std::string& to, std::string* call_id) {
  if (auto refused = Refuse(from, to); !refused.empty()) return refused;
  if (!TheLimits().Take(from)) return "too many calls";
  const std::string id = utils::NewUUIDv4();
  // The extension's phone shows the number it is about to call; the call's first channel
  // gets the id as its Uniqueid, which makes it the Linkedid of the whole call.
  ami::ActionResult r = ami::SendAction({{"Action", "Originate"},
                                         {"Channel", "PJSIP/" + from},
                                         {"Context", "from-internal"},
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
  if (r.response.Get("Response") != "Success") return "originate: " + std::string(r.response.Get("Message"));
  logging::NewLogger().Info(fmt::format("click-to-dial {} -> {}: call {}", from, to, id));
  *call_id = id;
  return "";
}

void ResetLimits() { TheLimits().Reset(); }

void AddRouter(http_server::Engine& engine, http_server::Group& pbx) {
  pbx.POST("/call", call);
  pbx.Handle("POST", "/zoho/clicktodial/registration", zohoRegistration);
  pbx.Handle("DELETE", "/zoho/clicktodial/registration", zohoRegistration);
  // PhoneBridge cannot send basic credentials: this one address has its own token instead.
  auto& zoho = engine.NewGroup("/pbx");
  zoho.GET("/zoho/clicktodial", zohoClickToDial);
  zoho.POST("/zoho/clicktodial", zohoClickToDial);
}

}  // namespace clicktodial
