#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "api/admin/auth/auth.h"
#include "http_server/engine.h"
#include "http_server/security.h"
#include "storage/mysql/mysql.h"
#include "storage/redis/redis.h"

namespace boost::asio {
class io_context;
}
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
class Server;
}
namespace ami {
class ActionLink;
class Bridges;
class Chain;
class Client;
class ExtensionMirror;
class OrderedQueue;
}  // namespace ami
namespace charpmslink {
class LinkState;
class WakeupResults;
}  // namespace charpmslink
namespace clicktodial {
class Limits;
}

namespace app {

// What /pbx/status and /metrics tell of the process besides its counters: the version it
// was built as, and the CRM api type read from the integration settings at start.
class ProcessInfo {
 public:
  explicit ProcessInfo(std::string version) : version_(std::move(version)) {}
  const std::string& Version() const { return version_; }
  void SetApiType(std::string api_type);
  std::string ApiType() const;

 private:
  const std::string version_;
  mutable std::mutex mu_;
  std::string api_type_;
};

// The I/O loop the systemd watchdog proves runs. Its owner clears it before the loop's
// server goes; the watchdog's thread never ends, and must then probe nothing.
class LoopProbe {
 public:
  void Set(boost::asio::io_context* ioc);
  // True when a job posted to the loop ran within the budget (or when there is no loop
  // any more: the process is stopping).
  bool Alive(std::uint64_t budget_usec);

 private:
  std::mutex mu_;
  boost::asio::io_context* ioc_ = nullptr;
};

// The running server: creates its parts in start-up order, owns them, hands each part
// what it uses, and stops them in reverse order, each drained.
//
// Owned, in start-up order:
//   1. what the HTTP server's ways in share: the failed sign-ins per address (sign_in_),
//      handed to the basic-authentication gates, Socket.IO's sign-in and click-to-dial's
//      token; the process's version and CRM api type (info_), handed to the health routes;
//      the API accounts (accounts_), loaded before the HTTP server listens and handed to
//      the gates and Socket.IO's sign-in;
//   2. the database engine (db_) and the Redis client (redis_), then the owners of the
//      Redis key families on them: the extension mirror (mirror_: contacts, states, DND)
//      and the wake-up results (wakeup_results_: the PMS's list and the panel's last result
//      per room). Every part that reads or writes those is handed these, never a client;
//   3. what the routes keep between requests: the PMS link's state (pms_link_: the room
//      locks, the confirming collections' locks and the pending collection batches) and
//      click-to-dial's rate limits (call_limits_), one each for the whole API;
//   4. the AMI action link (ami_actions_: "not connected" until a client is attached),
//      the API's CRM request engine (api_requests_) and the bridge table (bridges_);
//   5. the Socket.IO server (sio_), mounted on the HTTP server after the panel's client
//      file, with the bridge table's snapshot as its welcome;
//   6. the panel's live flag (panel_live_), handed to the panel's routes;
//   7. the HTTP server (http_: its engine, redirect port, TLS context and reload, and its
//      I/O thread), its routes registered with what they use (admin::Parts), listening
//      before Start returns;
//   8. when the configuration asks for an AMI session: the ordered Redis queue
//      (redis_queue_), the wake-up results' worker pool (wakeup_pool_), the CRM request
//      engine when a CRM feed is configured (crm_engine_), the consumer chain (chain_,
//      built with the Socket.IO broadcast, the bridge table, the mirror, the queue, the
//      wake-up results, the pool and the CRM engine), then the AMI client (ami_client_)
//      that feeds it, attached to the action link; its logins run the state sync, which
//      writes the mirror after checking the database (sync_mu_ keeps two from overlapping).
// Stop, in reverse: the HTTP server stops accepting and its running requests finish (at
// most 10 s); the AMI client is detached from the action link and ends (no event after
// it); the chain drains in reverse order; the queued CRM requests go out or time out; the
// chain goes, the CRM engine stops, the wake-up pool (its queued results stored first) and
// the Redis queue go; the API's CRM request engine stops; the HTTP server's I/O stops and
// its thread is joined, then Socket.IO's threads (its sessions hold the HTTP server's
// WebSockets); the HTTP server goes (its workers' last jobs run out first), then
// Socket.IO, the bridge table, the API's CRM request engine, the action link, the routes'
// state (a collection still pending is dropped with the HTTP server, before it), the key
// families' owners, Redis and the database; the logs are flushed. A request still running
// when all that is drained (past its 10 s) still uses those parts: the process then ends
// there with status 0, the parts left to the end of the process.
class App {
 public:
  explicit App(std::string version = "");
  // Without a Stop (a start that failed), the parts go in the same order without a drain.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Returns once everything is started (the HTTP server listens and serves on a thread of
  // its own); a required part that fails ends the start through utils::FailStart.
  void Start();
  // Stops accepting requests, lets running ones finish (at most 10 s), ends the AMI
  // session, lets the queued Redis writes and CRM requests go out (each CRM request within
  // its own time limit), then destroys the parts in reverse order and flushes the logs.
  void Stop();

 private:
  void StartAmi(const std::string& api_type);
  void DrainHttp();
  void DrainCrm();
  void StopAmi();
  // The AMI side in reverse (client, chain, CRM engine, wake-up pool, Redis queue) and the
  // API's CRM request engine; with `drain`, the chain and the queued CRM requests first.
  void EndAmiSide(bool drain);
  // The HTTP server and Socket.IO, then Redis and the database.
  void Destroy();

  http_server::SignInGuard sign_in_;
  ProcessInfo info_;
  auth::Accounts accounts_;
  std::unique_ptr<mysql::Engine> db_;
  redis::ClientPtr redis_;
  // The owners of the Redis key families, on redis_ (and db_): the extension mirror and
  // the wake-up results.
  std::unique_ptr<ami::ExtensionMirror> mirror_;
  std::unique_ptr<charpmslink::WakeupResults> wakeup_results_;
  // What the routes keep between requests: the PMS link's and click-to-dial's.
  std::unique_ptr<charpmslink::LinkState> pms_link_;
  std::unique_ptr<clicktodial::Limits> call_limits_;
  // Reached by the HTTP server's routes.
  std::unique_ptr<ami::ActionLink> ami_actions_;
  std::unique_ptr<httpclient::Engine> api_requests_;
  // Shared by the chain's bridge step and the Socket.IO welcome, which holds it too.
  std::shared_ptr<ami::Bridges> bridges_;
  std::unique_ptr<socket_io::Service> sio_;
  // Whether an AMI session feeds the Redis mirror: the panel's state routes read it.
  std::shared_ptr<std::atomic<bool>> panel_live_;
  std::shared_ptr<LoopProbe> watchdog_probe_;
  std::unique_ptr<http_server::Server> http_;
  bool http_serving_ = false;
  std::shared_ptr<ami::OrderedQueue> redis_queue_;
  // The wake-up results' database work, off the AMI message thread.
  std::shared_ptr<utils::WorkerPool> wakeup_pool_;
  // The CRM feed's request engine; before chain_, whose feed sends through it.
  std::unique_ptr<httpclient::Engine> crm_engine_;
  std::shared_ptr<ami::Chain> chain_;
  // Held by the state sync that runs at each AMI login.
  std::mutex sync_mu_;
  std::shared_ptr<ami::Client> ami_client_;
  bool stopped_ = false;
};

// /healthz (open), /pbx/status and /metrics (behind `api_gate`, the API accounts' basic
// authentication) and the HTTP request counters. `info`, `db` and `redis` (the pings)
// outlive the engine.
void AddHealthRoutes(http_server::Engine& engine, const ProcessInfo& info, const http_server::Gate& api_gate,
                     mysql::Engine& db, redis::Client& redis);
// Once the API listens: readiness to systemd, and the watchdog that proves the I/O loop
// runs, through `probe` (set to the engine's loop here).
void OnListening(http_server::Engine& engine, std::shared_ptr<LoopProbe> probe);
}  // namespace app
