#include "http_server/session.h"

#include <sys/socket.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>

#include "http_server/recovery.h"
#include "http_server/security.h"

namespace http_server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;

namespace {

constexpr std::size_t kMaxDrain = 4 << 20;
constexpr std::chrono::seconds kDrainTime{1};

std::shared_ptr<HttpResponse> PlainResponse(unsigned status, std::string body) {
  auto res = std::make_shared<HttpResponse>();
  res->result(status);
  if (!body.empty()) res->set(http::field::content_type, "text/plain; charset=utf-8");
  res->body() = std::move(body);
  return res;
}

void LogRequest(const std::string& method, const std::string& target, unsigned status,
                std::chrono::steady_clock::duration latency, const std::string& client) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d - %H:%M:%S", &tm);
  double ms = std::chrono::duration<double, std::milli>(latency).count();
  std::printf("[HTTP] %s | %3u | %10.3fms | %15s | %-7s \"%s\"\n", stamp, status, ms, client.c_str(),
              method.c_str(), target.c_str());
  std::fflush(stdout);
}

// No Transfer-Encoding, or exactly "chunked" on HTTP/1.1. Anything else (another coding, a
// list, a coding on HTTP/1.0) is a framing this server does not read.
bool TransferEncodingTrusted(const HttpRequest::header_type& head) {
  auto range = head.equal_range(http::field::transfer_encoding);
  if (range.first == range.second) return true;
  std::string joined;
  for (auto it = range.first; it != range.second; ++it) {
    if (!joined.empty()) joined += ',';
    joined.append(it->value().data(), it->value().size());
  }
  std::string_view v = joined;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return head.version() >= 11 && boost::iequals(v, "chunked");
}

}  // namespace

namespace {
ServerStream MakeStream(net::ip::tcp::socket&& socket, std::shared_ptr<net::ssl::context> tls) {
  if (tls) return ServerStream(std::move(socket), std::move(tls));
  return ServerStream(std::move(socket));
}
}  // namespace

Session::Session(Engine& engine, net::ip::tcp::socket&& socket, ConnectionTicket ticket,
                 std::shared_ptr<net::ssl::context> tls)
    : engine_(engine), stream_(MakeStream(std::move(socket), std::move(tls))), ticket_(std::move(ticket)) {}

void Session::Start() {
  net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
    if (self->stream_.Tls()) return self->DoHandshake();
    self->DoReadHeader();
  });
}

// The first bytes are read here, not by OpenSSL: a client that speaks anything but TLS (plain
// HTTP to the TLS port) is closed without a byte of answer, not even an alert. A client that
// says nothing is cut off as an idle one is; the whole handshake must be done within the
// request time-out, so that one trickled byte by byte holds its place no longer than a slow
// request would.
void Session::DoHandshake() {
  const auto accepted = std::chrono::steady_clock::now();
  stream_.expires_after(engine_.Options().idle_timeout);
  stream_.Lowest().async_read_some(
      buffer_.prepare(512), [self = shared_from_this(), accepted](beast::error_code ec, std::size_t n) {
        if (ec) return self->DoClose();
        self->buffer_.commit(n);
        constexpr unsigned char kHandshakeRecord = 0x16;
        if (static_cast<const unsigned char*>(self->buffer_.data().data())[0] != kHandshakeRecord)
          return self->DoClose();
        self->stream_.expires_at(accepted + self->engine_.Options().read_timeout);
        self->stream_.Tls()->async_handshake(net::ssl::stream_base::server, self->buffer_.data(),
                                             // Generic: Beast checks this handler against
                                             // the unbuffered handshake's signature too.
                                             [self](beast::error_code ec, auto&&...) {
                                               // Bytes the handshake left over came before
                                               // any encryption: never a request.
                                               self->buffer_.consume(self->buffer_.size());
                                               if (ec) return self->DoClose();
                                               self->DoReadHeader();
                                             });
      });
}

void Session::DoReadHeader() {
  const auto& opt = engine_.Options();
  method_.clear();
  target_.clear();
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(opt.header_limit));
  parser_->body_limit(opt.body_limit);
  // A connection that says nothing is cut off soon; once a request begins, one deadline
  // covers all of it, so that a client trickling it byte by byte is cut off too.
  waiting_since_ = std::chrono::steady_clock::now();
  stream_.expires_after(opt.idle_timeout);
  header_bytes_ = 0;
  ReadHeaderSome();
}

// The header is read piece by piece so that its bytes can be counted here: the parser's own
// limit lets lines with an empty value through uncounted, and each still becomes a field.
void Session::ReadHeaderSome() {
  http::async_read_some(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    if (ec) return self->OnReadHeader(ec);
    if (self->header_bytes_ == 0 && n > 0)
      self->stream_.expires_at(self->waiting_since_ + self->engine_.Options().read_timeout);
    self->header_bytes_ += n;
    if (self->header_bytes_ > self->engine_.Options().header_limit) {
      return self->Refuse(431, "431 Request Header Fields Too Large");
    }
    if (self->parser_->is_header_done()) return self->OnReadHeader({});
    self->ReadHeaderSome();
  });
}

void Session::OnReadHeader(beast::error_code ec) {
  started_ = std::chrono::steady_clock::now();
  if (ec) return Fail(ec);
  const auto& head = parser_->get();
  method_ = std::string(head.method_string());
  target_ = std::string(head.target());
  // A body framed by anything but chunked alone would be read as no body, and its bytes as
  // the next request: a proxy in front that reads it differently would let one client
  // smuggle requests past it.
  if (!TransferEncodingTrusted(head)) return Refuse(400, "400 Bad Request");
  // curl and others wait for this before sending a body of more than a kilobyte.
  if (!parser_->is_done() && boost::iequals(head[http::field::expect], "100-continue")) {
    auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, head.version());
    http::async_write(stream_, *cont, [self = shared_from_this(), cont](beast::error_code ec, std::size_t) {
      if (ec) return self->Fail(ec);
      self->DoReadBody();
    });
    return;
  }
  // A small request usually arrives whole with its head: nothing is left to read.
  if (parser_->is_done()) return Serve();
  DoReadBody();
}

void Session::DoReadBody() {
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnReadBody(ec); });
}

void Session::OnReadBody(beast::error_code ec) {
  if (ec) return Fail(ec);
  Serve();
}

void Session::Fail(beast::error_code ec) {
  if (ec == http::error::body_limit) return Refuse(413, "413 Request Entity Too Large");
  if (ec == http::error::header_limit) return Refuse(431, "431 Request Header Fields Too Large");
  if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message)
    return Refuse(400, "400 Bad Request");
  // End of stream, a timeout, a reset: the peer is gone or too slow; nothing to answer.
  DoClose();
}

void Session::Serve() {
  HttpRequest req = parser_->release();
  parser_.reset();
  SetPeer(req, PeerAddress());
  version_ = req.version();
  keep_alive_ = req.keep_alive();

  std::string_view target = req.target();
  std::string_view path = target.substr(0, target.find('?'));
  if (const Mount* mount = engine_.FindMount(path)) {
    if (beast::websocket::is_upgrade(req)) {
      auto* plain = stream_.Plain();
      if (plain && mount->on_upgrade) {
        stream_.expires_never();
        mount->on_upgrade(std::move(*plain), std::move(req), std::move(ticket_));
        return;
      }
      if (!plain && mount->on_upgrade_tls) {
        stream_.expires_never();
        mount->on_upgrade_tls(std::move(*stream_.Tls()), std::move(req), std::move(ticket_));
        return;
      }
    }
    if (mount->on_request) {
      auto once = std::make_shared<std::atomic<bool>>(false);
      Reply reply = [self = shared_from_this(), once](HttpResponse&& res) {
        if (once->exchange(true)) return;
        auto out = std::make_shared<HttpResponse>(std::move(res));
        net::post(self->stream_.get_executor(), [self, out] { self->Send(out, false); });
      };
      // A held long-poll may take longer than a read deadline; the mount keeps its own time.
      stream_.expires_never();
      mount->on_request(std::move(req), std::move(reply));
      return;
    }
  }

  req_ = std::make_shared<const HttpRequest>(std::move(req));
  ServeRoute(engine_.Match(*req_));
}

void Session::ServeRoute(const RouteMatch& match) {
  using Kind = RouteMatch::Kind;
  if (match.kind == Kind::kBadRequest) return Refuse(400, "400 Bad Request");
  if (match.kind == Kind::kRedirect) {
    auto res = PlainResponse(req_->method() == http::verb::get ? 301 : 307, "");
    res->set(http::field::location, match.location);
    return Send(res, true);
  }
  if (match.kind == Kind::kNotFound) {
    // Unknown routes still pass the engine-wide middleware, but never a group's.
    Context ctx(*req_);
    engine_.RunChain(ctx, nullptr, [](Context& c) { c.Write(404, "text/plain", "404 page not found"); });
    return Send(std::make_shared<HttpResponse>(std::move(ctx.response)), true);
  }

  if (match.gate) {
    Context ctx(*req_);
    if (!(*match.gate)(ctx)) {
      engine_.RunChain(ctx, nullptr, [](Context&) {});
      return Send(std::make_shared<HttpResponse>(std::move(ctx.response)), true);
    }
  }

  auto self = shared_from_this();
  auto req = req_;
  bool queued = engine_.PostWork([self, req, chain = match.chain, handler = match.handler] {
    Context ctx(*req);
    Reply deferred;
    ctx.make_reply = [&deferred, self] { return deferred = self->OnceReply(); };
    try {
      self->engine_.RunChain(ctx, chain, *handler);
    } catch (...) {
      // Only reached when no recovery middleware is installed: still one 500, never a
      // dead worker thread.
      ReportFailure(std::current_exception(), *req);
      ctx.response = HttpResponse{};
      ctx.response.result(500);
    }
    if (ctx.Deferred()) {
      // A handler that failed after deferring: its 500 goes out, and the late answer is
      // dropped by the reply's once-guard.
      if (ctx.response.result_int() == 500) deferred(std::move(ctx.response));
      return;
    }
    auto out = std::make_shared<HttpResponse>(std::move(ctx.response));
    std::shared_ptr<DeliveryGuard> delivered;
    if (ctx.on_delivered) delivered = std::make_shared<DeliveryGuard>(std::move(ctx.on_delivered));
    net::post(self->stream_.get_executor(), [self, out, delivered] { self->Send(out, true, delivered); });
  });
  if (!queued) Send(PlainResponse(503, "503 Service Unavailable"), true);
}

Reply Session::OnceReply() {
  auto once = std::make_shared<std::atomic<bool>>(false);
  return [self = shared_from_this(), once](HttpResponse&& res) {
    if (once->exchange(true)) return;
    auto out = std::make_shared<HttpResponse>(std::move(res));
    net::post(self->stream_.get_executor(), [self, out] { self->Send(out, true); });
  };
}

std::string Session::PeerAddress() {
  beast::error_code ec;
  auto ep = stream_.socket().remote_endpoint(ec);
  return ec ? std::string() : ep.address().to_string();
}

bool Session::PeerPresent(bool eof_means_gone) {
  char c;
  ssize_t n = ::recv(stream_.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return true;  // the next request is already there
  if (n == 0) return !eof_means_gone;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

void Session::Report(std::shared_ptr<DeliveryGuard> delivered, bool ok) {
  // The callback may block (it ends a database transaction): off the I/O thread.
  if (!engine_.PostWork([delivered, ok] { delivered->Fire(ok); })) delivered->Fire(ok);
}

void Session::Send(std::shared_ptr<HttpResponse> res, bool log, std::shared_ptr<DeliveryGuard> delivered) {
  // A client that hung up (or timed out and closed) while its request was served would
  // have the answer accepted by the kernel and lost: tell the handler it was not delivered.
  if (delivered && !PeerPresent(true)) {
    Report(std::move(delivered), false);
    return DoClose();
  }
  res->version(version_);
  if (!closing_) res->keep_alive(keep_alive_ && res->keep_alive());
  res->prepare_payload();
  if (method_ == "HEAD") {
    // The head of the answer a GET would get, without its body.
    auto length = res->body().size();
    res->body().clear();
    if (length > 0) res->content_length(length);
  }
  if (log && engine_.Options().debug_log) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    LogRequest(method_, RedactTarget(target_), res->result_int(), std::chrono::steady_clock::now() - started_,
               ec ? std::string() : ep.address().to_string());
  }
  stream_.expires_after(engine_.Options().write_timeout);
  http::async_write(stream_, *res, [self = shared_from_this(), res, delivered](beast::error_code ec, std::size_t) {
    self->OnWrite(res, ec, delivered);
  });
}

void Session::OnWrite(std::shared_ptr<HttpResponse> res, beast::error_code ec,
                      std::shared_ptr<DeliveryGuard> delivered) {
  // A peer that had closed before the answer arrived resets the connection on it; one that
  // read the answer and then closed is fine.
  if (delivered) Report(std::move(delivered), !ec && PeerPresent(false));
  if (ec) return DoClose();
  if (closing_) {
    beast::error_code ignored;
    stream_.socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kDrainTime);
    return DoDrain();
  }
  if (res->need_eof()) return DoClose();
  DoReadHeader();
}

void Session::Refuse(unsigned status, const char* text) {
  closing_ = true;
  parser_.reset();
  auto res = PlainResponse(status, text);
  res->keep_alive(false);
  Send(res, true);
}

void Session::DoDrain() {
  // Reading what the client still sends lets the refusal reach it before the close;
  // closing with unread data would make the kernel answer with a reset instead.
  stream_.async_read_some(net::buffer(drain_buf_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    self->drained_ += n;
    if (ec || self->drained_ > kMaxDrain) return self->DoClose();
    self->DoDrain();
  });
}

void Session::DoClose() {
  beast::error_code ec;
  stream_.socket().shutdown(net::ip::tcp::socket::shutdown_both, ec);
  stream_.close();
}

}  // namespace http_server
