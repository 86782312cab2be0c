#include "socket_io/engine.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "socket_io/random_id.h"

namespace socket_io {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace websocket = beast::websocket;
using http_server::HttpRequest;
using http_server::HttpResponse;
using http_server::Reply;

namespace {

enum ErrorCode { kTransportUnknown = 0, kUnknownSid = 1, kBadHandshakeMethod = 2, kBadRequest = 3,
                 kUnsupportedProtocol = 5 };

const char* ErrorMessage(int code) {
  switch (code) {
    case kTransportUnknown: return "Transport unknown";
    case kUnknownSid: return "Session ID unknown";
    case kBadHandshakeMethod: return "Bad handshake method";
    case kBadRequest: return "Bad request";
    case 4: return "Forbidden";
    case kUnsupportedProtocol: return "Unsupported protocol version";
  }
  return "Bad request";
}

struct Query {
  std::string eio;
  std::string transport;
  std::string sid;
};

Query ParseQuery(std::string_view target) {
  Query q;
  auto url = boost::urls::parse_origin_form(target);
  if (!url) return q;
  for (auto param : url->params()) {
    if (param.key == "EIO") q.eio = param.value;
    else if (param.key == "transport") q.transport = param.value;
    else if (param.key == "sid") q.sid = param.value;
  }
  return q;
}

bool KnownTransport(const std::string& t) { return t == "polling" || t == "websocket"; }

// Refuses a WebSocket upgrade with a plain HTTP answer, then drops the connection.
void WriteAndClose(beast::tcp_stream&& stream, HttpResponse res) {
  struct Op {
    beast::tcp_stream stream;
    HttpResponse res;
  };
  auto op = std::make_shared<Op>(Op{std::move(stream), std::move(res)});
  op->stream.expires_after(std::chrono::seconds(5));
  http::async_write(op->stream, op->res, [op](beast::error_code, std::size_t) {
    beast::error_code ignored;
    op->stream.socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
    op->stream.close();
  });
}

void CloseNow(EngineSocket::Ws& ws) {
  beast::error_code ignored;
  beast::get_lowest_layer(ws).socket().close(ignored);
}

}  // namespace

struct EngineSocket::WsConn {
  explicit WsConn(std::shared_ptr<Ws> s) : ws(std::move(s)) {}
  std::shared_ptr<Ws> ws;
  beast::flat_buffer buf;
};

// ---------------------------------------------------------------------------------------
// EngineSocket

EngineSocket::EngineSocket(std::shared_ptr<EngineServer> server, std::string id, HttpRequest handshake)
    : server_(std::move(server)),
      id_(std::move(id)),
      handshake_(std::move(handshake)),
      strand_(net::make_strand(server_->Executor())),
      ping_timer_(strand_),
      upgrade_timer_(strand_) {}

EngineSocket::~EngineSocket() {
  // A reply that was never sent would leave the HTTP connection waiting for ever.
  if (pending_get_) pending_get_(server_->ErrorResponse(handshake_, kUnknownSid));
}

bool EngineSocket::SendMessage(std::string_view text) {
  Frame f{std::make_shared<const std::string>(eio::EncodeText(eio::PacketType::Message, text)), false};
  return Enqueue(&f, 1, false);
}

bool EngineSocket::SendFrames(const Frame* frames, std::size_t count) { return Enqueue(frames, count, false); }

bool EngineSocket::Enqueue(const Frame* frames, std::size_t count, bool bypass_limit) {
  bool overflow = false;
  bool post = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < count; ++i) bytes += frames[i].data->size();
    const auto& o = server_->Options();
    if (!bypass_limit &&
        (queued_bytes_ + bytes > o.max_queued_bytes || queue_.size() + count > o.max_queued_packets)) {
      overflow = true;
      closed_ = true;
    } else {
      queue_.insert(queue_.end(), frames, frames + count);
      queued_bytes_ += bytes;
      post = !flush_posted_;
      flush_posted_ = true;
    }
  }
  auto self = shared_from_this();
  if (overflow) {
    net::post(strand_, [self] { self->DoClose("send queue full", false); });
    return false;
  }
  if (post) net::post(strand_, [self] { self->Flush(); });
  return true;
}

std::vector<Frame> EngineSocket::TakeQueued() {
  std::lock_guard lock(mu_);
  std::vector<Frame> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  queued_bytes_ = 0;
  return out;
}

void EngineSocket::Close(std::string reason) {
  auto self = shared_from_this();
  net::post(strand_, [self, reason = std::move(reason)] { self->DoClose(reason, true); });
}

void EngineSocket::StartPolling(Reply reply) {
  const auto& o = server_->Options();
  nlohmann::ordered_json open = {{"sid", id_},
                                 {"upgrades", nlohmann::ordered_json::array({"websocket"})},
                                 {"pingInterval", o.ping_interval.count()},
                                 {"pingTimeout", o.ping_timeout.count()},
                                 {"maxPayload", o.max_payload}};
  pending_get_ = std::move(reply);
  auto frame = std::make_shared<const std::string>(eio::EncodeText(eio::PacketType::Open, open.dump()));
  ReplyPoll({Frame{frame, false}}, false);
  SchedulePing();
}

void EngineSocket::StartWebSocket(std::shared_ptr<Ws> ws) {
  const auto& o = server_->Options();
  nlohmann::ordered_json open = {{"sid", id_},
                                 {"upgrades", nlohmann::ordered_json::array()},
                                 {"pingInterval", o.ping_interval.count()},
                                 {"pingTimeout", o.ping_timeout.count()},
                                 {"maxPayload", o.max_payload}};
  transport_ = Transport::WebSocket;
  ws_ = std::make_shared<WsConn>(std::move(ws));
  {
    // The open packet goes ahead of whatever the connection callback queued.
    std::lock_guard lock(mu_);
    auto frame = std::make_shared<const std::string>(eio::EncodeText(eio::PacketType::Open, open.dump()));
    queued_bytes_ += frame->size();
    queue_.push_front(Frame{frame, false});
  }
  DoWsRead(ws_);
  DoWsWrite();
  SchedulePing();
}

void EngineSocket::OnPollRequest(HttpRequest req, Reply reply) {
  if (state_ == State::Closed) return reply(server_->ErrorResponse(req, kUnknownSid));
  if (transport_ == Transport::WebSocket) return reply(server_->ErrorResponse(req, kBadRequest));
  if (req.method() == http::verb::get) {
    if (pending_get_) {
      // Two polls at once means two clients share the id, or a broken client.
      reply(server_->PlainResponse(req, http::status::bad_request));
      return DoClose("transport error", false);
    }
    pending_get_ = std::move(reply);
    if (state_ == State::Closing) {
      // The close packet travels alone: clients handle it before the packets of the same
      // payload, and would lose the last messages (a namespace DISCONNECT, for one).
      auto frames = TakeQueued();
      if (!frames.empty()) return ReplyPoll(std::move(frames), false);
      ReplyPoll({Frame{std::make_shared<const std::string>("6"), false}}, true);
      return Finish();
    }
    return Flush();
  }
  if (req.method() != http::verb::post) return reply(server_->ErrorResponse(req, kBadRequest));
  if (req.body().size() > server_->Options().max_payload) {
    reply(server_->PlainResponse(req, http::status::payload_too_large));
    return DoClose("transport error", false);
  }
  HttpResponse res{http::status::ok, req.version()};
  res.set(http::field::content_type, "text/html");
  res.body() = "ok";
  res.keep_alive(req.keep_alive());
  server_->Decorate(res, req);
  res.prepare_payload();
  reply(std::move(res));
  if (state_ != State::Open) return;
  auto packets = eio::DecodePayload(req.body());
  if (!packets) return DoClose("parse error", false);
  for (auto& p : *packets) {
    if (state_ != State::Open) break;
    OnPacket(std::move(p));
  }
}

void EngineSocket::Flush() {
  {
    std::lock_guard lock(mu_);
    flush_posted_ = false;
  }
  if (state_ == State::Closed) return;
  if (transport_ == Transport::WebSocket) return DoWsWrite();
  if (!pending_get_) return;
  auto frames = TakeQueued();
  if (frames.empty() && !upgrading_) return;  // hold the poll until there is something to say
  ReplyPoll(std::move(frames), false);
}

void EngineSocket::ReplyPoll(std::vector<Frame> frames, bool with_close) {
  if (!pending_get_) return;
  std::string body;
  for (const auto& f : frames) eio::AppendToPayload(body, *f.data, f.binary);
  if (with_close) eio::AppendToPayload(body, eio::EncodeText(eio::PacketType::Close), false);
  if (body.empty()) body = eio::EncodeText(eio::PacketType::Noop);
  HttpResponse res{http::status::ok, handshake_.version()};
  res.set(http::field::content_type, "text/plain; charset=UTF-8");
  res.body() = std::move(body);
  server_->Decorate(res, handshake_);
  res.prepare_payload();
  auto reply = std::move(pending_get_);
  pending_get_ = nullptr;
  reply(std::move(res));
}

void EngineSocket::OnPacket(eio::Packet packet) {
  switch (packet.type) {
    case eio::PacketType::Message:
      if (handlers_.on_message) handlers_.on_message(packet.data, packet.binary);
      break;
    case eio::PacketType::Pong:
      if (awaiting_pong_) SchedulePing();
      break;
    case eio::PacketType::Ping:
      // In protocol 4 only the server pings (the probe has its own path).
      DoClose("invalid heartbeat direction", false);
      break;
    case eio::PacketType::Close:
      DoClose("transport close", false);
      break;
    default:
      break;  // open, upgrade and noop mean nothing on an established transport
  }
}

void EngineSocket::SchedulePing() {
  awaiting_pong_ = false;
  ping_timer_.expires_after(server_->Options().ping_interval);
  ping_timer_.async_wait([self = shared_from_this()](beast::error_code ec) { self->OnPingTimer(ec); });
}

void EngineSocket::OnPingTimer(beast::error_code ec) {
  // A timer re-armed after it had already fired still delivers the old completion; only a
  // timer that is really due may act.
  if (ec || state_ != State::Open || ping_timer_.expiry() > std::chrono::steady_clock::now()) return;
  if (awaiting_pong_) return DoClose("ping timeout", false);
  Frame f{std::make_shared<const std::string>(eio::EncodeText(eio::PacketType::Ping)), false};
  Enqueue(&f, 1, true);
  awaiting_pong_ = true;
  ping_timer_.expires_after(server_->Options().ping_timeout);
  ping_timer_.async_wait([self = shared_from_this()](beast::error_code ec) { self->OnPingTimer(ec); });
}

void EngineSocket::DoWsRead(std::shared_ptr<WsConn> conn) {
  auto* ws = conn->ws.get();
  ws->async_read(conn->buf, net::bind_executor(strand_, [self = shared_from_this(), conn](
                                                             beast::error_code ec, std::size_t) {
                   self->OnWsRead(conn, ec);
                 }));
}

void EngineSocket::OnWsRead(std::shared_ptr<WsConn> conn, beast::error_code ec) {
  if (ec) {
    if (conn == probe_) return AbortProbe();
    if (conn == ws_ && state_ == State::Open)
      DoClose(ec == websocket::error::closed ? "transport close" : "transport error", false);
    return;
  }
  std::string data = beast::buffers_to_string(conn->buf.data());
  conn->buf.consume(conn->buf.size());
  bool binary = !conn->ws->got_text();
  if (conn == probe_) {
    OnProbeMessage(conn, data, binary);
  } else if (conn == ws_ && state_ == State::Open) {
    if (binary) {
      OnPacket(eio::Packet{eio::PacketType::Message, std::move(data), true});
    } else if (auto p = eio::DecodeText(data)) {
      OnPacket(std::move(*p));
    } else {
      DoClose("parse error", false);
    }
  }
  if ((conn == ws_ || conn == probe_) && state_ == State::Open) DoWsRead(conn);
}

void EngineSocket::OnProbe(std::shared_ptr<Ws> ws) {
  if (state_ != State::Open || transport_ == Transport::WebSocket || probe_) {
    // One WebSocket per session: a second one is closed at once.
    ws->async_close(websocket::close_code::normal, [ws](beast::error_code) {});
    return;
  }
  probe_ = std::make_shared<WsConn>(std::move(ws));
  upgrade_timer_.expires_after(server_->Options().upgrade_timeout);
  upgrade_timer_.async_wait([self = shared_from_this(), conn = probe_](beast::error_code ec) {
    if (!ec && self->probe_ == conn) self->AbortProbe();
  });
  DoWsRead(probe_);
}

void EngineSocket::OnProbeMessage(std::shared_ptr<WsConn> conn, std::string_view text, bool binary) {
  if (!binary && text == "2probe" && !upgrading_ && !writing_) {
    upgrading_ = true;
    writing_ = true;
    static const auto kProbe = std::make_shared<const std::string>("3probe");
    conn->ws->text(true);
    conn->ws->async_write(net::buffer(*kProbe), net::bind_executor(strand_, [self = shared_from_this()](
                                                                            beast::error_code ec, std::size_t) {
                            self->writing_ = false;
                            if (ec) return self->AbortProbe();
                            self->DoWsWrite();
                          }));
    return Flush();  // releases the held poll, so the client can pause polling
  }
  if (!binary && text == "5" && upgrading_) {
    upgrade_timer_.cancel();
    upgrading_ = false;
    transport_ = Transport::WebSocket;
    ws_ = std::move(probe_);
    probe_.reset();
    if (pending_get_) ReplyPoll({}, false);
    return DoWsWrite();
  }
  AbortProbe();
}

void EngineSocket::AbortProbe() {
  upgrade_timer_.cancel();
  upgrading_ = false;
  if (!probe_) return;
  CloseNow(*probe_->ws);
  probe_.reset();
}

void EngineSocket::DoWsWrite() {
  if (writing_ || !ws_ || state_ == State::Closed) return;
  Frame f;
  {
    std::lock_guard lock(mu_);
    if (!queue_.empty()) {
      f = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= f.data->size();
    }
  }
  if (!f.data) {
    if (state_ == State::Closing) {
      writing_ = true;
      ws_->ws->async_close(websocket::close_code::normal,
                           net::bind_executor(strand_, [self = shared_from_this()](beast::error_code) {
                             self->writing_ = false;
                             self->Finish();
                           }));
    }
    return;
  }
  writing_ = true;
  in_flight_ = std::move(f);
  ws_->ws->text(!in_flight_.binary);
  ws_->ws->async_write(net::buffer(*in_flight_.data),
                       net::bind_executor(strand_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
                         self->OnWsWrite(ec);
                       }));
}

void EngineSocket::OnWsWrite(beast::error_code ec) {
  writing_ = false;
  in_flight_ = Frame{};
  if (ec) {
    if (state_ == State::Open) return DoClose("transport error", false);
    return Finish();
  }
  DoWsWrite();
}

void EngineSocket::DoClose(const std::string& reason, bool graceful) {
  if (state_ != State::Open) return;
  closed_ = true;
  state_ = State::Closing;
  ping_timer_.cancel();
  AbortProbe();
  if (handlers_.on_close) {
    auto on_close = std::move(handlers_.on_close);
    handlers_ = Handlers{};
    on_close(reason);
  }
  if (transport_ == Transport::WebSocket) {
    if (graceful) {
      // A peer that stopped reading would hold the last writes, and the close, for ever.
      ping_timer_.expires_after(server_->Options().ping_timeout);
      ping_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (ec || self->state_ == State::Closed) return;
        CloseNow(*self->ws_->ws);
        self->Finish();
      });
      return DoWsWrite();
    }
    CloseNow(*ws_->ws);
    return Finish();
  }
  if (!graceful) TakeQueued();
  if (pending_get_) {
    auto frames = TakeQueued();
    if (frames.empty()) {
      ReplyPoll({}, true);
      return Finish();
    }
    ReplyPoll(std::move(frames), false);
  } else if (!graceful) {
    return Finish();
  }
  // The client learns of the close on its next poll; if it never comes, forget the session.
  auto linger = std::min<std::chrono::milliseconds>(
      server_->Options().ping_interval + server_->Options().ping_timeout, std::chrono::seconds(30));
  ping_timer_.expires_after(linger);
  ping_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->Finish();
  });
}

void EngineSocket::Finish() {
  if (state_ == State::Closed) return;
  state_ = State::Closed;
  closed_ = true;
  ping_timer_.cancel();
  upgrade_timer_.cancel();
  TakeQueued();
  if (ws_ && !writing_) CloseNow(*ws_->ws);
  if (pending_get_) ReplyPoll({}, true);
  handlers_ = Handlers{};
  server_->Remove(id_);
}

// ---------------------------------------------------------------------------------------
// EngineServer

EngineServer::EngineServer(net::any_io_executor ex, EngineOptions options)
    : ex_(std::move(ex)), options_(std::move(options)) {}

std::size_t EngineServer::SessionCount() {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

void EngineServer::Remove(const std::string& id) {
  std::lock_guard lock(mu_);
  sessions_.erase(id);
}

EngineSocketPtr EngineServer::Find(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

EngineSocketPtr EngineServer::Create(const HttpRequest& req) {
  HttpRequest handshake;
  handshake.base() = req.base();
  auto s = std::make_shared<EngineSocket>(shared_from_this(), GenerateId(), std::move(handshake));
  std::lock_guard lock(mu_);
  sessions_.emplace(s->Id(), s);
  return s;
}

void EngineServer::Decorate(HttpResponse& res, const HttpRequest& req) const {
  if (options_.cors_origin.empty()) return;
  res.set(http::field::access_control_allow_origin, options_.cors_origin);
  if (options_.cors_origin != "*") {
    res.set(http::field::access_control_allow_credentials, "true");
    res.set(http::field::vary, "Origin");
  }
  if (req.method() == http::verb::options) {
    res.set(http::field::access_control_allow_methods, "GET,HEAD,PUT,PATCH,POST,DELETE");
    auto asked = req[http::field::access_control_request_headers];
    if (!asked.empty()) res.set(http::field::access_control_allow_headers, asked);
  }
}

HttpResponse EngineServer::PlainResponse(const HttpRequest& req, http::status status) const {
  HttpResponse res{status, req.version()};
  res.keep_alive(req.keep_alive());
  Decorate(res, req);
  res.prepare_payload();
  return res;
}

HttpResponse EngineServer::ErrorResponse(const HttpRequest& req, int code) const {
  HttpResponse res{http::status::bad_request, req.version()};
  res.set(http::field::content_type, "application/json");
  res.body() = nlohmann::json{{"code", code}, {"message", ErrorMessage(code)}}.dump();
  res.keep_alive(req.keep_alive());
  Decorate(res, req);
  res.prepare_payload();
  return res;
}

void EngineServer::HandleRequest(HttpRequest&& req, Reply reply) {
  if (req.method() == http::verb::options && !options_.cors_origin.empty()) {
    HttpResponse res{http::status::no_content, req.version()};
    res.keep_alive(req.keep_alive());
    Decorate(res, req);
    res.prepare_payload();
    return reply(std::move(res));
  }
  Query q = ParseQuery(req.target());
  if (!KnownTransport(q.transport)) return reply(ErrorResponse(req, kTransportUnknown));
  if (!q.sid.empty()) {
    auto s = Find(q.sid);
    if (!s) return reply(ErrorResponse(req, kUnknownSid));
    if (q.transport != "polling") return reply(ErrorResponse(req, kBadRequest));
    net::post(s->GetStrand(), [s, req = std::move(req), reply = std::move(reply)]() mutable {
      s->OnPollRequest(std::move(req), std::move(reply));
    });
    return;
  }
  if (req.method() != http::verb::get) return reply(ErrorResponse(req, kBadHandshakeMethod));
  if (q.transport != "polling") return reply(ErrorResponse(req, kBadRequest));
  if (q.eio != "4") return reply(ErrorResponse(req, kUnsupportedProtocol));
  auto s = Create(req);
  net::post(s->GetStrand(), [self = shared_from_this(), s, reply = std::move(reply)]() mutable {
    if (self->on_connection_) self->on_connection_(s);
    s->StartPolling(std::move(reply));
  });
}

void EngineServer::HandleUpgrade(beast::tcp_stream&& stream, HttpRequest&& req) {
  Query q = ParseQuery(req.target());
  int error = -1;
  EngineSocketPtr existing;
  if (!KnownTransport(q.transport)) {
    error = kTransportUnknown;
  } else if (!q.sid.empty()) {
    existing = Find(q.sid);
    if (!existing) error = kUnknownSid;
  } else if (q.eio != "4") {
    error = kUnsupportedProtocol;
  }
  if (error < 0 && q.transport != "websocket") error = kBadRequest;
  if (error >= 0) {
    auto res = ErrorResponse(req, error);
    res.keep_alive(false);
    return WriteAndClose(std::move(stream), std::move(res));
  }
  stream.expires_never();
  // Small frames one after another: Nagle's algorithm with delayed ACKs would hold each
  // broadcast back by up to tens of milliseconds.
  beast::error_code ignored;
  stream.socket().set_option(net::ip::tcp::no_delay(true), ignored);
  auto ws = std::make_shared<EngineSocket::Ws>(std::move(stream));
  ws->set_option(websocket::stream_base::timeout{std::chrono::seconds(10), websocket::stream_base::none(), false});
  ws->read_message_max(options_.max_payload);
  auto request = std::make_shared<HttpRequest>(std::move(req));
  ws->async_accept(*request, [self = shared_from_this(), ws, request, existing](beast::error_code ec) {
    if (ec) return;
    if (existing) {
      net::post(existing->GetStrand(), [existing, ws] { existing->OnProbe(ws); });
      return;
    }
    auto s = self->Create(*request);
    net::post(s->GetStrand(), [self, s, ws] {
      if (self->on_connection_) self->on_connection_(s);
      s->StartWebSocket(ws);
    });
  });
}

http_server::Mount EngineServer::MakeMount(std::string prefix) {
  auto self = shared_from_this();
  return http_server::Mount{
      std::move(prefix),
      [self](HttpRequest&& req, Reply reply) { self->HandleRequest(std::move(req), std::move(reply)); },
      [self](beast::tcp_stream&& stream, HttpRequest&& req) { self->HandleUpgrade(std::move(stream), std::move(req)); }};
}

}  // namespace socket_io
