// TLS on the listening side: the server context (certificate chain, key, protocol policy),
// its reload, and the stream a connection is served on, plain or TLS.
//
// The context is rebuilt whole on every load and swapped in: a connection keeps the context
// it was accepted with (OpenSSL counts its references), so a reload never touches an open
// connection, and a failed reload leaves the served certificate as it was.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "http_server/mount.h"

namespace http_server {

class TlsContext {
 public:
  // Reads both files and builds a context; on failure returns null and sets *err to a text
  // that names the file at fault (missing, unreadable, not PEM, a key open to other users,
  // a key that is not the certificate's).
  static std::shared_ptr<boost::asio::ssl::context> Load(const std::string& cert_file, const std::string& key_file,
                                                         std::string* err);

  TlsContext(std::string cert_file, std::string key_file, std::shared_ptr<boost::asio::ssl::context> loaded)
      : cert_(std::move(cert_file)), key_(std::move(key_file)), ctx_(std::move(loaded)) {}
  // Reads the files again; new connections get the new context. On failure the current one
  // stays and the error text is returned; "" on success.
  std::string Reload();
  std::shared_ptr<boost::asio::ssl::context> Current() const {
    std::lock_guard lock(mu_);
    return ctx_;
  }
  const std::string& CertFile() const { return cert_; }
  const std::string& KeyFile() const { return key_; }

 private:
  const std::string cert_;
  const std::string key_;
  mutable std::mutex mu_;
  std::shared_ptr<boost::asio::ssl::context> ctx_;
};

// A connection's byte stream, plain TCP or TLS over it, chosen at accept. The choice is one
// branch per operation, never a virtual call per byte; the plain alternative is the very
// tcp_stream the server used before TLS existed.
class ServerStream {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;

  explicit ServerStream(boost::asio::ip::tcp::socket&& socket) : s_(std::in_place_index<0>, std::move(socket)) {}
  ServerStream(boost::asio::ip::tcp::socket&& socket, std::shared_ptr<boost::asio::ssl::context> ctx)
      : s_(std::in_place_index<1>, std::move(socket), *ctx), ctx_(std::move(ctx)) {}

  boost::beast::tcp_stream* Plain() { return std::get_if<0>(&s_); }
  TlsStream* Tls() { return std::get_if<1>(&s_); }

  boost::beast::tcp_stream& Lowest() {
    if (auto* p = Plain()) return *p;
    return boost::beast::get_lowest_layer(std::get<1>(s_));
  }
  executor_type get_executor() { return Lowest().get_executor(); }
  boost::asio::ip::tcp::socket& socket() { return Lowest().socket(); }
  void expires_after(std::chrono::steady_clock::duration d) { Lowest().expires_after(d); }
  void expires_at(std::chrono::steady_clock::time_point t) { Lowest().expires_at(t); }
  void expires_never() { Lowest().expires_never(); }
  void close() { Lowest().close(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (auto* p = Plain()) return p->async_read_some(b, std::move(handler));
          std::get<1>(s_).async_read_some(b, std::move(handler));
        },
        token, buffers);
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (auto* p = Plain()) return p->async_write_some(b, std::move(handler));
          std::get<1>(s_).async_write_some(b, std::move(handler));
        },
        token, buffers);
  }

 private:
  std::variant<boost::beast::tcp_stream, TlsStream> s_;
  std::shared_ptr<boost::asio::ssl::context> ctx_;  // outlives the TLS stream's use of it
};

}  // namespace http_server
