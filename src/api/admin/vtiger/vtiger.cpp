// vtiger caller look-up: a thin relay from the HTTP API to vtiger's REST look-up, with
// vtiger's basic-auth account from the integration settings (read on every request).
// The look-up itself goes out on the request engine and the answer is sent when vtiger
// answers (at most 10 seconds): no HTTP worker waits for it, so a slow vtiger never makes
// a PMS request queue behind pending look-ups.
#include "api/admin/vtiger/vtiger.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>

#include "api/response.h"
#include "configs/config.h"
#include "httpclient/httpclient.h"
#include "utils/trace.h"

namespace vtiger {

namespace {

constexpr int kErrorCode = 400;

// Reads the query into `vo`; the error text on failure.
std::string bindQuery(http_server::Context& ctx, CheckExistReqVO* vo) {
  std::string id = ctx.Query("id");
  if (!id.empty()) {
    auto [p, ec] = std::from_chars(id.data(), id.data() + id.size(), vo->ID);
    if (ec == std::errc::result_out_of_range) {
      return fmt::format("strconv.ParseInt: parsing \"{}\": value out of range", id);
    }
    if (ec != std::errc() || p != id.data() + id.size()) {
      return fmt::format("strconv.ParseInt: parsing \"{}\": invalid syntax", id);
    }
  }
  vo->PhoneNumber = ctx.Query("phone_number");
  return "";
}

}  // namespace

void contactsInfo(httpclient::Engine& requests, http_server::Context& ctx) {
  utils::TraceLine("contactsInfo ............");
  std::string err;
  auto ini = configs::LoadIntegrationSettings(&err);
  if (!ini) {
    api::kResponse.Error(ctx, kErrorCode, "cannot read /etc/asterisk/corvana.conf: " + err);
    return;
  }
  std::string base = ini->Get("general", "vtigerUrl");
  std::string user = ini->Get("general", "vtigerBasicAuthUser");
  std::string password = ini->Get("general", "vtigerBasicAuthPWD");
  if (base.empty() || user.empty() || password.empty()) {
    api::kResponse.Error(
        ctx, kErrorCode, "/etc/asterisk/corvana.conf not set vtigerUrl or vtigerBasicAuthUser or vtigerBasicAuthPWD");
    return;
  }
  CheckExistReqVO vo;
  if (std::string bad = bindQuery(ctx, &vo); !bad.empty()) {
    api::kResponse.Error(ctx, kErrorCode, bad);
    return;
  }
  utils::TraceLine(fmt::format("phone_number = {}", vo.PhoneNumber));
  std::string url = fmt::format("{}/restapi/v1/vtiger/default/lookup?type=phone&value={}", base,
                                httpclient::QueryEscape(vo.PhoneNumber));
  utils::TraceLine(fmt::format("getURL = {}", url));

  // The password never belongs in an answer, even if a transport error were to echo it.
  const std::vector<std::string> secrets = {password, httpclient::QueryEscape(password)};
  if (!httpclient::ValidUrl(url)) {
    utils::TraceLine("创建请求时发生错误: malformed vtigerUrl");
    api::kResponse.Error(ctx, kErrorCode, "vtiger lookup: cannot build the request: malformed vtigerUrl");
    return;
  }
  httpclient::Request req;
  req.url = url;
  req.basic_auth = true;
  req.user = user;
  req.password = password;
  httpclient::PerformAsync(requests, req, [reply = ctx.Defer(), secrets](httpclient::Result r) {
    http_server::Context answer(http_server::NoRequest());
    std::string error = httpclient::Redact(r.error, secrets);
    if (!r.got_status) {
      utils::TraceLine("发送请求时发生错误: " + error);
      api::kResponse.Error(answer, kErrorCode, "vtiger lookup: request failed: " + error);
    } else if (!r.Ok()) {
      utils::TraceLine("读取请求后的响应时发生错误: " + error);
      api::kResponse.Error(answer, kErrorCode, "vtiger lookup: cannot read the answer: " + error);
    } else {
      utils::TraceLine(fmt::format("data = {}", r.body));
      api::kResponse.Success(answer, nlohmann::ordered_json(httpclient::ToValidUtf8(r.body)));
    }
    reply(std::move(answer.response));
  });
}

}  // namespace vtiger
