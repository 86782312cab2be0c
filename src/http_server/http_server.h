// The API's HTTP server, shaped as Asio's HTTP server example shapes its `server`: it owns
// its listener and connections (the engine), the redirect listener of webRedirectPort, the
// TLS context with its SIGHUP reload, and the thread that runs their I/O.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "http_server/engine.h"
#include "http_server/mount.h"

namespace http_server {

class TlsContext;

class Server {
 public:
  struct Options {
    // Debug mode (the default) prints the route table at start and one line per request
    // to standard output; release mode prints neither.
    bool release = false;
    // Called once the server listens, before it serves (readiness to a service manager).
    std::function<void(Engine& engine)> on_listening;
  };

  // Builds the engine (gzip, then recovery) for webhost:webport of the server
  // configuration; nothing listens yet.
  explicit Server(Options options);
  // Stops the server (see Stop) when it still runs.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Before Start. Mounts are matched by prefix in the order they are added, before the
  // route table, and see no basic authentication of a route group.
  void AddMount(Mount mount);
  // The engine the routes are registered on, after the engine-wide middleware. Before Start.
  Engine& Routes() { return *engine_; }
  // Whether the API port speaks TLS: known from the configuration before Start, since a
  // start that cannot load the certificate fails.
  bool ServesTls() const { return tls_wanted_; }

  // Loads the certificate (when configured), logs "http addr: host:port", listens (and on
  // the redirect port), then serves on a thread of its own. A failure is logged and ends
  // the start through utils::FailStart; false then.
  bool Start();

  // Stops accepting; connections already open are still served. Any thread.
  void StopAccepting();
  // Requests queued for or running on the workers.
  std::size_t BusyWork() const { return engine_->BusyWork(); }

  // Stops the I/O and joins its thread. Answers not yet written are dropped; the workers'
  // running jobs finish when the server is destroyed. Idempotent.
  void Stop();

 private:
  void WaitForHangup();

  Options options_;
  bool tls_wanted_ = false;
  std::shared_ptr<TlsContext> tls_;
  std::unique_ptr<Engine> engine_;
  // On engine_'s io_context, so destroyed before it.
  std::unique_ptr<Engine> redirect_;
  std::unique_ptr<boost::asio::signal_set> hangup_;
  // Without its listener (after StopAccepting) the I/O loop may run out of work; it must
  // keep running until Stop, since answers still come back from the workers.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
};

}  // namespace http_server
