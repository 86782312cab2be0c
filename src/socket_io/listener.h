// A listener that serves only mounts: it lets the Socket.IO and Engine.IO servers run
// without the API's routes (the conformance fixture, benchmarks, tests). It is the API's
// HTTP engine with no routes, on the caller's io_context, so that it parses, limits and
// refuses requests exactly as production does (body and header limits, time-outs, the
// connection ceiling, accept back-off). Requests that match no mount get 404.
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "http_server/engine.h"
#include "http_server/mount.h"

namespace socket_io {

class Listener {
 public:
  // The io_context's threads (the caller's) serve the connections; stop it and join them
  // before the listener is destroyed.
  Listener(boost::asio::io_context& ioc, std::vector<http_server::Mount> mounts,
           http_server::ServerOptions options = DefaultOptions());

  // Binds and listens (port 0: any free port); returns the bound port. Throws on failure.
  unsigned short Listen(const std::string& address, unsigned short port);
  // Starts accepting.
  void Run();

  http_server::Engine& Engine() { return *engine_; }
  // Production's limits; one worker, since no route needs one.
  static http_server::ServerOptions DefaultOptions();

 private:
  std::unique_ptr<http_server::Engine> engine_;
};

}  // namespace socket_io
