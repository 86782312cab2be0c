#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "storage/mysql/mysql.h"
#include "storage/redis/redis.h"

namespace socket_io {
class Service;
}
namespace httpclient {
class Engine;
}
namespace utils {
class WorkerPool;
}
namespace http_server {
class Engine;
}
namespace ami {
class ActionLink;
class Bridges;
class Chain;
class Client;
class OrderedQueue;
}  // namespace ami

namespace app {

// The running server: creates its parts in start-up order, owns them, hands each part
// what it uses, and stops them in reverse order, each drained.
//
// Owned, in start-up order:
//   1. the database engine (db_) and the Redis client (redis_);
//   2. the AMI action link (ami_actions_: "not connected" until a client is attached),
//      the API's CRM request engine (api_requests_) and the bridge table (bridges_);
//   3. the Socket.IO server (sio_), mounted on the HTTP server after the panel's client
//      file, with the bridge table's snapshot as its welcome;
//   4. the panel's live flag (panel_live_), handed to the panel's routes;
//   5. the HTTP server, on its own thread (http_thread_, http_), its routes registered with
//      what they use (admin::Parts: the action link, the API's CRM request engine);
//   6. when the configuration asks for an AMI session: the ordered Redis queue
//      (redis_queue_), the wake-up results' worker pool (wakeup_pool_), the CRM request
//      engine when a CRM feed is configured (crm_engine_), the consumer chain (chain_,
//      built with the Socket.IO broadcast, the bridge table, the queue, the pool and the
//      CRM engine), then the AMI client (ami_client_) that feeds it, attached to the
//      action link; its logins run the state sync (sync_mu_ keeps two from overlapping).
// Stop, in reverse: the HTTP server stops accepting and its running requests finish (at
// most 10 s); the AMI client is detached from the action link and ends (no event after
// it); the chain drains in reverse order; the queued CRM requests go out or time out; the
// chain goes, the CRM engine stops, the wake-up pool (its queued results stored first) and
// the Redis queue go; the API's CRM request engine stops; the logs are flushed.
// The database engine, the Redis client, the Socket.IO server, the action link and the
// API's CRM request engine are never destroyed: the HTTP server's threads may use them
// until the process ends.
//
// Still reached through process-wide accessors, installed here for the code not yet handed
// them: mysql::DB() (mysql::Install), the redis functions (redis::Install), the HTTP engine
// made inside http_server::StartRoute and SignInGuard::Shared().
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
  // Reached by the HTTP server's routes, so never destroyed (see ~App).
  std::unique_ptr<ami::ActionLink> ami_actions_;
  std::unique_ptr<httpclient::Engine> api_requests_;
  // Shared by the chain's bridge step and the Socket.IO welcome, which holds it too.
  std::shared_ptr<ami::Bridges> bridges_;
  // Reached by the HTTP server's threads through its mount, so never destroyed (see ~App).
  std::unique_ptr<socket_io::Service> sio_;
  // Whether an AMI session feeds the Redis mirror: the panel's state routes read it.
  std::shared_ptr<std::atomic<bool>> panel_live_;
  std::shared_ptr<ami::OrderedQueue> redis_queue_;
  // The wake-up results' database work, off the AMI message thread.
  std::shared_ptr<utils::WorkerPool> wakeup_pool_;
  // The CRM feed's request engine; before chain_, whose feed sends through it.
  std::unique_ptr<httpclient::Engine> crm_engine_;
  std::shared_ptr<ami::Chain> chain_;
  // Held by the state sync that runs at each AMI login.
  std::mutex sync_mu_;
  std::shared_ptr<ami::Client> ami_client_;
  struct HttpState;
  std::shared_ptr<HttpState> http_;
  std::thread http_thread_;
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
