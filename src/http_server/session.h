// One HTTP connection: reads a request (head, then body), answers it, and reads the next
// only once the answer is written. All its I/O runs on its own strand.
//
//   reading head -> [100 Continue] -> reading body -> serving -> writing -> reading head ...
//                                                 \-> mount upgrade (the mount owns the stream)
// A request the server refuses before serving it (too large, malformed, a body framing it
// cannot trust) is answered and the connection closed after a short drain, so that the
// client sees the answer and not a reset.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "http_server/engine.h"
#include "http_server/tls.h"

namespace http_server {

// Calls a handler's Delivered callback exactly once: with the outcome of the write, or
// with false when it is dropped unused (a connection closed or a server stopped before
// the answer could be written).
class DeliveryGuard {
 public:
  explicit DeliveryGuard(Delivered fn) : fn_(std::move(fn)) {}
  ~DeliveryGuard() { Fire(false); }
  DeliveryGuard(const DeliveryGuard&) = delete;
  DeliveryGuard& operator=(const DeliveryGuard&) = delete;
  void Fire(bool delivered) {
    if (auto fn = std::move(fn_)) {
      fn_ = nullptr;
      fn(delivered);
    }
  }

 private:
  Delivered fn_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // `ticket` holds the connection's place under the listener's ceiling while it is open.
  // With `tls`, the connection is served over TLS once its handshake is done.
  Session(Engine& engine, boost::asio::ip::tcp::socket&& socket, ConnectionTicket ticket,
          std::shared_ptr<boost::asio::ssl::context> tls = nullptr);
  void Start();

 private:
  void DoHandshake();
  void DoReadHeader();
  void OnReadHeader(boost::beast::error_code ec);
  void ReadHeaderSome();
  void DoReadBody();
  void OnReadBody(boost::beast::error_code ec);
  void Serve();
  void ServeRoute(const RouteMatch& match);
  void Send(std::shared_ptr<HttpResponse> res, bool log, std::shared_ptr<DeliveryGuard> delivered = nullptr);
  void OnWrite(std::shared_ptr<HttpResponse> res, boost::beast::error_code ec,
               std::shared_ptr<DeliveryGuard> delivered);
  Reply OnceReply();
  // Whether the client still holds the connection: not closed, not reset. Never blocks.
  bool PeerPresent(bool eof_means_gone);
  std::string PeerAddress();
  void Report(std::shared_ptr<DeliveryGuard> delivered, bool ok);
  void Refuse(unsigned status, const char* text);
  void DoDrain();
  void DoClose();
  void Fail(boost::beast::error_code ec);

  Engine& engine_;
  ServerStream stream_;
  ConnectionTicket ticket_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  std::shared_ptr<const HttpRequest> req_;
  std::string method_;  // kept for the request line of the debug log
  std::string target_;
  unsigned version_ = 11;
  bool keep_alive_ = true;
  bool closing_ = false;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point waiting_since_;  // for the request being read
  std::size_t header_bytes_ = 0;  // of the request being read, while its header is
  std::size_t drained_ = 0;
  char drain_buf_[4096];
};

}  // namespace http_server
