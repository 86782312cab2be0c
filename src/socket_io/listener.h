// A minimal HTTP/1.1 listener that serves only mounts: it lets the Socket.IO and Engine.IO
// servers run without the API's HTTP server (the conformance fixture, benchmarks).
// Requests that match no mount get 404.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <vector>

#include "http_server/mount.h"

namespace socket_io {

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(boost::asio::io_context& ioc, std::vector<http_server::Mount> mounts);

  // Binds and listens (port 0: any free port); returns the bound port. Throws on failure.
  unsigned short Listen(const std::string& address, unsigned short port);
  // Starts accepting; the io_context's threads serve the connections.
  void Run();

  const http_server::Mount* Match(std::string_view target) const;

 private:
  void DoAccept();

  boost::asio::io_context& ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<http_server::Mount> mounts_;
};

}  // namespace socket_io
