// The two feed requests. Each follows the same path: the caller (the AMI message thread)
// only queues the address; on the engine thread the settings are read at the moment of
// sending, the secret header is set, and the outcome is reported:
//   transport failure          -> error log "Error: unable to connect to - ..."
//   status line not "200 OK"   -> error log "Error: non 200 status from - ...", body still read
//   body read                  -> "data = <body>" on standard output, `done` gets the answer
//   body read failed           -> "读取请求后的响应时发生错误: ..." on standard output
#include "httpclient/httpclient.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "configs/config.h"
#include "httpclient/wire.h"
#include "logging/logging.h"
#include "utils/trace.h"
#include "utils/metrics.h"

namespace httpclient {

namespace {

void Report(Result r, const Done& done) {
  auto& log = logging::NewLogger();
  if (!r.got_status) {
    utils::metrics::CrmFailed(r.error);
    log.Error(fmt::format("Error: unable to connect to - {}\n", r.error));
    if (done) done(std::nullopt);
    return;
  }
  if (r.status != "200 OK") log.Error(fmt::format("Error: non 200 status from - {}\n", r.status));
  if (!r.Ok()) {
    utils::metrics::CrmFailed(r.error);
    utils::TraceOutSoon(fmt::format("读取请求后的响应时发生错误: {}\n", r.error));
    if (done) done(std::nullopt);
    return;
  }
  if (r.status == "200 OK") {
    utils::metrics::CrmSucceeded();
  } else {
    utils::metrics::CrmFailed("HTTP " + r.status);
  }
  utils::TraceOutSoon(fmt::format("data = {}\n", r.body));
  if (done) done(Response{std::move(r.status), r.code, std::move(r.body)});
}

// The settings key that holds the secret, and how it becomes a header.
using HeaderFromSettings = std::optional<std::pair<std::string, std::string>> (*)(const configs::IniFile&);

void Send(const char* method, std::string url, HeaderFromSettings header, Done done, Engine* engine,
          std::string key) {
  if (url.empty()) {
    logging::NewLogger().Error("http get url is empty");
    if (done) done(std::nullopt);
    return;
  }
  if (!engine) {
    logging::NewLogger().Error("CRM request without a request engine: not sent");
    if (done) done(std::nullopt);
    return;
  }
  // Shared by the two steps below; the feeds pass no callback, and then nothing is made.
  auto shared_done = done ? std::make_shared<Done>(std::move(done)) : nullptr;
  auto fail = [](const std::shared_ptr<Done>& d) {
    if (d) (*d)(std::nullopt);
  };
  auto build = [method, url = std::move(url), header, shared_done, fail]() -> std::optional<Request> {
    auto& log = logging::NewLogger();
    log.Info(fmt::format("get {}", url));
    // An address that cannot become a request is dropped quietly, as a malformed one
    // would be by any HTTP client before a byte is sent.
    auto address = ParseAddress(url);
    if (!address) {
      utils::metrics::CrmFailed("not a usable address");
      fail(shared_done);
      return std::nullopt;
    }
    std::string err;
    auto ini = configs::LoadIntegrationSettings(&err);
    if (!ini) {
      log.Error(err);
      utils::metrics::CrmFailed("integration settings unreadable");
      fail(shared_done);
      return std::nullopt;
    }
    auto h = header(*ini);
    if (!h) {
      utils::metrics::CrmFailed("credential not set in the integration settings");
      fail(shared_done);
      return std::nullopt;
    }
    Request req;
    req.method = method;
    req.url = url;
    req.address = std::make_shared<Address>(std::move(*address));
    req.headers.push_back(std::move(*h));
    return req;
  };
  auto finish = [shared_done](Result r) {
    static const Done kNone;
    Report(std::move(r), shared_done ? *shared_done : kNone);
  };
  if (!engine->Submit(std::move(build), std::move(finish), std::move(key))) {
    utils::metrics::CrmDropped();
    fail(shared_done);
  }
}

std::optional<std::pair<std::string, std::string>> ApiKeyHeader(const configs::IniFile& ini) {
  std::string name = ini.Get("general", "vtigerApiKey");
  std::string value = ini.Get("general", "vtigerApiKeyValue");
  if (name.empty() || value.empty()) {
    logging::NewLogger().Error("/etc/asterisk/corvana.conf not set ApiKey or ApiKeyValue");
    return std::nullopt;
  }
  return std::make_pair(CanonicalHeaderKey(name), std::move(value));
}

std::optional<std::pair<std::string, std::string>> BearerHeader(const configs::IniFile& ini) {
  std::string token = ini.Get("general", "zohoAccessToken");
  if (token.empty()) {
    logging::NewLogger().Error("/etc/asterisk/corvana.conf not set zohoAccessToken");
    return std::nullopt;
  }
  return std::make_pair(std::string("Authorization"), "Bearer " + token);
}

}  // namespace

Result Perform(Engine& engine, const Request& request, long timeout_ms) {
  auto answer = std::make_shared<std::promise<Result>>();
  std::future<Result> result = answer->get_future();
  Request r = request;
  r.timeout_ms = timeout_ms;
  if (!engine.Submit([r] { return std::optional<Request>(r); },
                     [answer](Result done) { answer->set_value(std::move(done)); })) {
    Result refused;
    refused.error = "too many requests already under way";
    return refused;
  }
  // The engine ends every request within its limit; the margin only guards against an
  // engine shut down meanwhile, which abandons what it holds.
  if (result.wait_for(std::chrono::milliseconds(timeout_ms) + std::chrono::seconds(5)) != std::future_status::ready) {
    Result lost;
    lost.error = "the request engine has stopped";
    return lost;
  }
  return result.get();
}

void PerformAsync(Engine& engine, const Request& request, std::function<void(Result)> done, long timeout_ms) {
  Request r = request;
  r.timeout_ms = timeout_ms;
  auto shared_done = std::make_shared<std::function<void(Result)>>(std::move(done));
  if (!engine.Submit([r] { return std::optional<Request>(r); },
                     [shared_done](Result result) { (*shared_done)(std::move(result)); })) {
    Result refused;
    refused.error = "too many requests already under way";
    (*shared_done)(std::move(refused));
  }
}

void ApiKeyGet(std::string url, Done done, Engine* engine) {
  Send("GET", std::move(url), &ApiKeyHeader, std::move(done), engine, {});
}

void ZohoGet(std::string url, Done done, Engine* engine) {
  Send("POST", std::move(url), &BearerHeader, std::move(done), engine, {});
}

void ApiKeyGet(std::string url, Done done, Engine* engine, std::string order_key) {
  Send("GET", std::move(url), &ApiKeyHeader, std::move(done), engine, std::move(order_key));
}

void ZohoGet(std::string url, Done done, Engine* engine, std::string order_key) {
  Send("POST", std::move(url), &BearerHeader, std::move(done), engine, std::move(order_key));
}

}  // namespace httpclient
