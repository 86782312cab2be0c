// A mount point lets another subsystem (the Socket.IO server) serve every request under a
// path prefix of the HTTP server, asynchronously, and take over WebSocket upgrades.
#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <functional>
#include <memory>
#include <string>

namespace http_server {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;
using Reply = std::function<void(HttpResponse&&)>;
// Holds one connection's place under the listener's connection ceiling; whoever owns the
// connection's socket keeps it, and dropping it frees the place.
using ConnectionTicket = std::shared_ptr<void>;
// A connection of a listener that speaks TLS, its handshake done.
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

struct Mount {
  std::string prefix;  // for example "/socket.io/"
  // Runs on an I/O thread and must not block. `reply` must be called exactly once, from any
  // thread; the connection reads its next request only after that (a held long-poll GET).
  std::function<void(HttpRequest&&, Reply reply)> on_request;
  // A WebSocket upgrade request under the prefix: the mount takes the stream over, and its
  // ticket with it for as long as the socket stays open.
  std::function<void(boost::beast::tcp_stream&&, HttpRequest&&, ConnectionTicket)> on_upgrade;
  // The same on a TLS listener; without it, upgrades there are served as plain requests.
  std::function<void(TlsStream&&, HttpRequest&&, ConnectionTicket)> on_upgrade_tls;
};

}  // namespace http_server
