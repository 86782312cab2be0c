#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "storage/mysql/mysql.h"
#include "storage/redis/redis.h"

namespace socket_io {
class Service;
}
namespace utils {
class WorkerPool;
}
namespace http_server {
class Engine;
}
namespace ami {
class Chain;
class Client;
class OrderedQueue;
}  // namespace ami

namespace app {

// The running server: creates its parts in start-up order (database, Redis, Socket.IO,
// message bundle, HTTP server, then the AMI session with its consumer chain when the
// configuration asks for one), owns them, and stops them in reverse order, each drained.
class App {
 public:
  App();
  // Without a Stop (a start that failed), the parts are dropped without a drain.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Returns once everything is started (the HTTP server listens on a thread of its own);
  // a required part that fails ends the start through utils::FailStart.
  void Start();
  // Stops accepting requests, lets running ones finish (at most 10 s), ends the AMI
  // session, lets the queued Redis writes and CRM requests go out (each CRM request within
  // its own time limit), flushes the logs.
  void Stop();

 private:
  void StartAmi(const std::string& api_type);
  void DrainHttp();
  void DrainCrm();

  std::unique_ptr<mysql::Engine> db_;
  redis::ClientPtr redis_;
  // Reached by the HTTP server's threads through its mount, so never destroyed (see ~App).
  std::unique_ptr<socket_io::Service> sio_;
  // Whether an AMI session feeds the Redis mirror: the panel's state routes read it.
  std::shared_ptr<std::atomic<bool>> panel_live_;
  std::shared_ptr<ami::OrderedQueue> redis_queue_;
  // The wake-up results' database work, off the AMI message thread.
  std::shared_ptr<utils::WorkerPool> wakeup_pool_;
  std::shared_ptr<ami::Chain> chain_;
  std::shared_ptr<ami::Client> ami_client_;
  struct HttpState;
  std::shared_ptr<HttpState> http_;
  std::thread http_thread_;
  bool crm_feed_ = false;
  bool stopped_ = false;
};

// The version string shown by /pbx/status and /metrics; set once by the entry.
void SetVersion(const std::string& version);
// The CRM api type read at start, shown by /pbx/status.
void SetApiType(const std::string& api_type);

// /healthz (open), /pbx/status and /metrics (behind the API's accounts, which must be
// loaded before) and the HTTP request counters. Called by the route registrar.
void AddHealthRoutes(http_server::Engine& engine);
// Once the API listens: readiness to systemd, and the watchdog that proves the I/O loop runs.
void OnListening(http_server::Engine& engine);
}  // namespace app
