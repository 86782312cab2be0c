// What an operator and a monitoring system see of the running server:
//
//   GET /healthz      no credentials; 200 "ok", or 503 with one line naming the first
//                     required service (database, Redis) that did not answer a ping now.
//   GET /pbx/status   the API's credentials; JSON: version, uptime, the AMI link, database
//                     and Redis reachability, the CRM feed, the last collection per hotel,
//                     the Socket.IO clients.
//   GET /metrics      the API's credentials; the same as counters and gauges in the
//                     Prometheus text format, plus HTTP requests with latency histograms.
//
// The handlers run on the HTTP workers, where a ping may block; the counters they read are
// recorded by the subsystems themselves (utils/metrics.h).
#include "app/app.h"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <ctime>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "http_server/engine.h"
#include "storage/mysql/mysql.h"
#include "storage/redis/redis.h"
#include "utils/metrics.h"
#include "utils/systemd.h"

namespace app {

namespace {

namespace metrics = utils::metrics;
using Json = nlohmann::ordered_json;

std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// "" when the database answers.
std::string PingDatabase(mysql::Engine& db) {
  try {
    return db.Ping();
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Local time with its offset, as RFC 3339 writes it; null for a moment that never was.
Json Time(metrics::TimePoint t) {
  if (t == metrics::TimePoint{}) return nullptr;
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string s = buf;
  if (s.size() > 5) s.insert(s.size() - 2, ":");  // +0800 -> +08:00
  return s;
}

void Healthz(http_server::Context& ctx, mysql::Engine& db, redis::Client& redis) {
  std::string reason;
  if (auto err = PingDatabase(db); !err.empty()) {
    reason = "database unreachable: " + err;
  } else if (auto rerr = redis::Ping(redis); !rerr.empty()) {
    reason = "redis unreachable: " + rerr;
  }
  if (reason.empty()) {
    ctx.Write(200, "text/plain; charset=utf-8", "ok\n");
  } else {
    ctx.Write(503, "text/plain; charset=utf-8", OneLine(reason) + "\n");
  }
}

void Status(http_server::Context& ctx, mysql::Engine& db, redis::Client& redis, const ProcessInfo& info) {
  auto s = metrics::Take();
  auto now = std::chrono::system_clock::now();
  std::string db_err = PingDatabase(db);
  std::string redis_err = redis::Ping(redis);
  std::string api_type = info.ApiType();
  Json out;
  out["version"] = info.Version();
  out["started"] = Time(s.started);
  out["uptimeSeconds"] = std::chrono::duration_cast<std::chrono::seconds>(now - s.started).count();
  out["ami"] = {{"connected", s.ami_connected},
                {"connectedSince", s.ami_connected ? Time(s.ami_connected_since) : Json(nullptr)},
                {"lastEvent", Time(s.ami_last_event)},
                {"reconnects", s.ami_logins > 0 ? s.ami_logins - 1 : 0}};
  out["database"] = {{"reachable", db_err.empty()}, {"error", db_err.empty() ? Json(nullptr) : Json(OneLine(db_err))}};
  out["redis"] = {{"reachable", redis_err.empty()},
                  {"error", redis_err.empty() ? Json(nullptr) : Json(OneLine(redis_err))}};
  Json failure = nullptr;
  if (s.crm_last_failure != metrics::TimePoint{}) {
    failure = {{"time", Time(s.crm_last_failure)}, {"reason", s.crm_last_failure_reason}};
  }
  out["crm"] = {{"apiType", api_type},
                {"lastSuccess", Time(s.crm_last_success)},
                {"lastFailure", failure},
                {"sent", s.crm_ok + s.crm_failed},
                {"failed", s.crm_failed},
                {"dropped", s.crm_dropped}};
  Json collections = Json::array();
  for (const auto& [hotel, c] : s.collections) {
    collections.push_back({{"hotelId", hotel}, {"time", Time(c.at)}, {"records", c.records}});
  }
  out["collections"] = std::move(collections);
  out["socketio"] = {{"clients", s.socketio_clients}, {"dropped", s.socketio_dropped}};
  ctx.Write(200, "application/json; charset=utf-8", out.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void Metrics(http_server::Context& ctx, mysql::Engine& db, redis::Client& redis, const ProcessInfo& info) {
  metrics::Probes probes;
  probes.version = info.Version();
  probes.database_up = PingDatabase(db).empty();
  probes.redis_up = redis::Ping(redis).empty();
  ctx.Write(200, "text/plain; version=0.0.4; charset=utf-8",
            metrics::RenderPrometheus(metrics::Take(), probes, std::chrono::system_clock::now()));
}

// Counts every request that reaches a route or the 404 answer, with the time it took.
void CountRequests(http_server::Context& ctx, const http_server::Next& next) {
  auto start = std::chrono::steady_clock::now();
  auto record = [&] {
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    unsigned status = ctx.response.result_int();
    std::string route = status == 404 ? "" : ctx.Path();
    metrics::HttpRequest(route, std::string(ctx.request.method_string()), status, secs);
  };
  try {
    next();
  } catch (...) {
    ctx.response.result(500);
    record();
    throw;  // the recovery layer answers it
  }
  record();
}

}  // namespace

void ProcessInfo::SetApiType(std::string api_type) {
  std::lock_guard lock(mu_);
  api_type_ = std::move(api_type);
}

std::string ProcessInfo::ApiType() const {
  std::lock_guard lock(mu_);
  return api_type_;
}

void AddHealthRoutes(http_server::Engine& engine, const ProcessInfo& info, const http_server::Gate& api_gate,
                     mysql::Engine& db, redis::Client& redis) {
  engine.Use(CountRequests);
  engine.NewGroup("").GET("/healthz", [&db, &redis](http_server::Context& ctx) { Healthz(ctx, db, redis); });
  engine.NewGroup("/pbx", api_gate).GET("/status", [&db, &redis, &info](http_server::Context& ctx) {
    Status(ctx, db, redis, info);
  });
  engine.NewGroup("", api_gate).GET("/metrics", [&db, &redis, &info](http_server::Context& ctx) {
    Metrics(ctx, db, redis, info);
  });
}

void LoopProbe::Set(boost::asio::io_context* ioc) {
  std::lock_guard lock(mu_);
  ioc_ = ioc;
}

bool LoopProbe::Alive(std::uint64_t budget_usec) {
  auto ran = std::make_shared<std::promise<void>>();
  auto done = ran->get_future();
  {
    std::lock_guard lock(mu_);
    if (!ioc_) return true;
    // A job still queued when the loop goes is dropped with it: the broken promise
    // readies the future as well.
    boost::asio::post(*ioc_, [ran] { ran->set_value(); });
  }
  return done.wait_for(std::chrono::microseconds(budget_usec)) == std::future_status::ready;
}

void OnListening(http_server::Engine& engine, std::shared_ptr<LoopProbe> probe) {
  utils::NotifyReady(fmt::format("serving the API on port {}", engine.Port()));
  probe->Set(&engine.IoContext());
  // Alive means: the I/O loop that serves the API still runs its handlers.
  utils::StartWatchdog([probe = std::move(probe)](std::uint64_t budget_usec) { return probe->Alive(budget_usec); });
}

}  // namespace app
