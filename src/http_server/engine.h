// The HTTP engine: a route table built at start, engine-wide middleware, route groups with
// their own middleware, prefix mounts, and the listener that serves them.
//
// Threads: one io_context runs on `io_threads` threads and does all socket work (accept,
// read, write, timers). A request that matches a route is handed to a bounded worker pool,
// where the middleware chain and the handler run (they may block on the database or a
// script); the finished response is posted back to the connection's strand. Redirects and
// 404 answers never block and are answered on the I/O thread. Mount callbacks run on the
// I/O thread and answer asynchronously.
//
// A connection serves one request at a time: it reads the next request only after the
// answer to the previous one is written (keep-alive), and every read has a deadline.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_server/accept_loop.h"
#include "http_server/context.h"
#include "http_server/mount.h"
#include "utils/worker_pool.h"

namespace http_server {

// A middleware sees the context before and after `next` (the rest of the chain); not
// calling `next` ends the request with what it wrote.
using Next = std::function<void()>;
using Middleware = std::function<void(Context&, const Next& next)>;
// A check made on the I/O thread, before a route's request is handed to a worker: true lets
// it through; false ends it with what the check wrote into the context (engine middleware
// still sees that answer). It must not block. A refusal then costs no worker hand-off: an
// unauthenticated flood is answered as cheaply as the server can answer anything.
using Gate = std::function<bool(Context&)>;

// `inner` behind a refusal (403) of requests a browser marks as cross-site (security.h).
// Every route whose method changes something gets it; a route that changes something on
// GET (a CRM's receiver) has its group's gate made with it.
Gate RefusingCrossSite(Gate inner = nullptr);

struct ServerOptions {
  std::size_t io_threads = 0;          // 0: one per processor
  std::size_t worker_threads = 16;     // handlers may block on the database or a script
  // Beyond worker_threads, a request that finds every worker busy gets a thread of its own
  // up to this many (0: never), so that a few slow scripts hold up nobody else.
  std::size_t max_worker_threads = 0;
  std::size_t max_queued = 1024;       // requests waiting for a worker; beyond it: 503
  std::size_t body_limit = 1 << 20;    // larger bodies get 413 (from Content-Length, at once)
  std::size_t header_limit = 8 << 10;  // larger request heads get 431
  // A connection that sends no byte of a request within idle_timeout (a new one, or one
  // kept alive after an answer) is closed; once a request has begun, the whole request
  // (head and body) must have arrived within read_timeout of the connection's wait.
  std::chrono::milliseconds idle_timeout{10000};
  std::chrono::milliseconds read_timeout{30000};
  std::chrono::milliseconds write_timeout{30000};
  bool debug_log = false;  // one stdout line per request (method, path, status, latency)
  // Connections served at once, idle ones and WebSockets taken over by a mount included;
  // 0: DefaultMaxConnections() (accept_loop.h).
  std::size_t max_connections = 0;
};

class Engine;
class TlsContext;

// A prefix and its middleware; routes registered on it run behind that middleware.
class Group : public RouterGroup {
 public:
  Group(Engine& engine, std::string prefix, std::vector<Middleware> middleware, Gate gate = nullptr)
      : engine_(engine), prefix_(std::move(prefix)), middleware_(std::move(middleware)), gate_(std::move(gate)) {}
  void GET(const std::string& path, Handler handler) override;
  void POST(const std::string& path, Handler handler) override;
  void Handle(const std::string& method, const std::string& path, Handler handler);
  const std::string& Prefix() const { return prefix_; }

 private:
  Engine& engine_;
  std::string prefix_;
  std::vector<Middleware> middleware_;
  Gate gate_;
};

// What the router decided for a request.
struct RouteMatch {
  enum class Kind { kRoute, kRedirect, kNotFound, kBadRequest } kind = Kind::kNotFound;
  const std::vector<Middleware>* chain = nullptr;  // kRoute: group middleware + handler
  const Handler* handler = nullptr;
  const Gate* gate = nullptr;  // kRoute: the group's gate, if it has one
  std::string location;  // kRedirect: the target (path and query)
};

class Engine {
 public:
  explicit Engine(ServerOptions options = {});
  // Serves on the caller's io_context, run by the caller's threads: Start() only starts
  // accepting, and Run() is not used. The caller stops the io_context (and joins its
  // threads) before the engine is destroyed.
  Engine(ServerOptions options, boost::asio::io_context& ioc);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Engine-wide middleware, in the order requests pass it; routes and 404 answers pass it.
  void Use(Middleware middleware);
  // A route group; the engine owns it and it lives as long as the engine.
  Group& NewGroup(const std::string& prefix, std::vector<Middleware> middleware = {});
  // A group whose requests pass `gate` first, on the I/O thread (see Gate).
  Group& NewGroup(const std::string& prefix, Gate gate, std::vector<Middleware> middleware = {});
  void AddMount(Mount mount);
  // Serves TLS only, with the context's current certificate at each accept. Before Start.
  void SetTls(std::shared_ptr<TlsContext> tls) { tls_ = std::move(tls); }
  bool ServesTls() const { return tls_ != nullptr; }

  // Adds a route (called by groups); a duplicate method and path replaces the earlier one.
  void AddRoute(const std::string& method, const std::string& path, std::vector<Middleware> chain,
                Handler handler, Gate gate = nullptr);
  // Routes as "METHOD path", in registration order.
  std::vector<std::string> RouteTable() const;

  // Binds "host:port" (empty host: every interface; port 0: any free port).
  boost::system::error_code Listen(const std::string& address);
  unsigned short Port() const;
  // Serves until the io_context stops; the caller becomes one of the I/O threads.
  void Run();
  // Serves on background threads; for tests and embedding.
  void Start();
  void Stop();
  void StopAccepting();

  // Used by connections.
  RouteMatch Match(const HttpRequest& req) const;
  const Mount* FindMount(std::string_view path) const;
  // Runs engine middleware, then `chain`, then `handler`, filling ctx.response.
  void RunChain(Context& ctx, const std::vector<Middleware>* chain, const Handler& handler) const;
  bool PostWork(std::function<void()> job);
  // Requests waiting for a worker.
  std::size_t QueuedWork() const { return pool_->Queued(); }
  std::size_t BusyWork() const { return pool_->Busy(); }
  // Connections open now (they count against max_connections).
  std::size_t Connections() const { return accept_->Active(); }
  const ServerOptions& Options() const { return options_; }
  boost::asio::io_context& IoContext() { return ioc_; }

 private:
  struct Route {
    std::string method;
    std::string path;
    std::vector<Middleware> chain;
    Handler handler;
    Gate gate;
  };
  void RunIo();

  ServerOptions options_;
  std::unique_ptr<boost::asio::io_context> own_ioc_;  // null when serving on the caller's
  boost::asio::io_context& ioc_;
  std::shared_ptr<AcceptLoop> accept_;
  std::shared_ptr<TlsContext> tls_;
  bool started_ = false;
  std::vector<Middleware> middleware_;
  std::vector<std::unique_ptr<Group>> groups_;
  std::vector<Mount> mounts_;
  std::vector<Route> routes_;                           // registration order
  std::map<std::string, std::size_t> index_;            // "METHOD path" -> routes_ index
  std::vector<std::thread> threads_;
  std::unique_ptr<utils::WorkerPool> pool_;
};

}  // namespace http_server
