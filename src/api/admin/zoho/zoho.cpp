// Zoho OAuth relays. The query of each request carries the client secret and the device
// code or refresh token, so only the address before "?" is ever traced, and every error
// text is scrubbed of those values before it reaches the caller or the log. The request
// goes out on the request engine and the answer is sent when Zoho answers; no HTTP worker
// waits for it.
#include "api/admin/zoho/zoho.h"

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <vector>

#include "api/response.h"
#include "configs/config.h"
#include "httpclient/httpclient.h"
#include "utils/trace.h"

namespace zoho {

namespace {

constexpr int kErrorCode = 400;

struct TokenCall {
  const char* label;        // "getToken" / "refreshToken"
  const char* grant_key;    // settings key of the code or refresh token
  const char* path_format;  // "{base}/...?{grant}={v}&client_id={id}&client_secret={secret}&grant_type=..."
  const char* not_set;
};

constexpr TokenCall kGetToken{
    "getToken", "zohoCode", "{}/oauth/v3/device/token?code={}&client_id={}&client_secret={}&grant_type=device_token",
    "/etc/asterisk/corvana.conf not set zohoAuthUrl or zohoCode or zohoClientId or zohoClientSecret"};
constexpr TokenCall kRefreshToken{
    "refreshToken", "zohoRefreshToken",
    "{}/oauth/v2/token?refresh_token={}&client_id={}&client_secret={}&grant_type=refresh_token",
    "/etc/asterisk/corvana.conf not set zohoAuthUrl or zohoRefreshToken or zohoClientId or zohoClientSecret"};

void relay(httpclient::Engine& requests, http_server::Context& ctx, const TokenCall& call) {
  utils::TraceLine(fmt::format("{} ............", call.label));
  std::string err;
  auto ini = configs::LoadIntegrationSettings(&err);
  if (!ini) {
    api::kResponse.Error(ctx, kErrorCode, "cannot read /etc/asterisk/corvana.conf: " + err);
    return;
  }
  std::string base = ini->Get("general", "zohoAuthUrl");
  std::string grant = ini->Get("general", call.grant_key);
  std::string client_id = ini->Get("general", "zohoClientId");
  std::string secret = ini->Get("general", "zohoClientSecret");
  if (base.empty() || grant.empty() || client_id.empty() || secret.empty()) {
    api::kResponse.Error(ctx, kErrorCode, call.not_set);
    return;
  }
  using httpclient::QueryEscape;
  std::string url = fmt::format(fmt::runtime(call.path_format), base, QueryEscape(grant), QueryEscape(client_id),
                                QueryEscape(secret));
  utils::TraceLine(fmt::format("getURL = {}", url.substr(0, url.find('?'))));

  const std::vector<std::string> secrets = {grant, secret, QueryEscape(grant), QueryEscape(secret)};
  const std::string what = fmt::format("zoho {}", call.label);
  if (!httpclient::ValidUrl(url)) {
    utils::TraceLine("创建请求时发生错误: malformed zohoAuthUrl");
    api::kResponse.Error(ctx, kErrorCode, what + ": cannot build the request: malformed zohoAuthUrl");
    return;
  }
  httpclient::Request req;
  req.method = "POST";
  req.url = std::move(url);
  httpclient::PerformAsync(requests, req, [reply = ctx.Defer(), secrets, what](httpclient::Result r) {
    http_server::Context answer(http_server::NoRequest());
    std::string error = httpclient::Redact(r.error, secrets);
    if (!r.got_status) {
      utils::TraceLine("发送请求时发生错误: " + error);
      api::kResponse.Error(answer, kErrorCode, what + ": request failed: " + error);
    } else if (!r.Ok()) {
      utils::TraceLine("读取请求后的响应时发生错误: " + error);
      api::kResponse.Error(answer, kErrorCode, what + ": cannot read the answer: " + error);
    } else {
      api::kResponse.Success(answer, nlohmann::ordered_json(httpclient::ToValidUtf8(r.body)));
    }
    reply(std::move(answer.response));
  });
}

}  // namespace

void getToken(httpclient::Engine& requests, http_server::Context& ctx) { relay(requests, ctx, kGetToken); }

void refreshToken(httpclient::Engine& requests, http_server::Context& ctx) { relay(requests, ctx, kRefreshToken); }

void AddRouter(http_server::RouterGroup& group, httpclient::Engine& requests) {
  group.POST("/zoho/gettoken", [&requests](http_server::Context& ctx) { getToken(requests, ctx); });
  group.POST("/zoho/refresh-token", [&requests](http_server::Context& ctx) { refreshToken(requests, ctx); });
}

}  // namespace zoho
