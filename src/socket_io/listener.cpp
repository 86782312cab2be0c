/*
 * Puts an HTTP engine with nothing but mounts behind a small interface. The constructor hands the
 * mounts over before Listen binds the port and Run starts accepting.
 */
#include "socket_io/listener.h"

#include <boost/system/system_error.hpp>

namespace socket_io {

http_server::ServerOptions Listener::DefaultOptions() {
  http_server::ServerOptions o;
  o.worker_threads = 1;
  return o;
}

Listener::Listener(boost::asio::io_context& ioc, std::vector<http_server::Mount> mounts,
                   http_server::ServerOptions options)
    : engine_(std::make_unique<http_server::Engine>(options, ioc)) {
  for (auto& m : mounts) engine_->AddMount(std::move(m));
}

unsigned short Listener::Listen(const std::string& address, unsigned short port) {
  // The colon before the port would be ambiguous after an IPv6 address, hence the brackets: "::1"
  // and 80 give "[::1]:80".
  std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  if (auto ec = engine_->Listen(host + ":" + std::to_string(port))) throw boost::system::system_error(ec, "listen");
  return engine_->Port();
}

void Listener::Run() { engine_->Start(); }

}  // namespace socket_io
