/*
 * Runs Engine.IO 4 sessions over long-polling and WebSocket, and moves a session from the first to
 * the second while it is in use. EngineServer checks each request, finds or creates the session
 * and posts the reply or connection to the session's strand. Frames to send enter queue_ under mu_
 * from any thread; a poll answer, a sendmsg under the lock or a TLS write on the strand empties
 * it. Received bytes become packets and reach the session's handlers through OnPacket. A session
 * ends through DoClose and then Finish, which takes it out of the server's map.
 */
#include "socket_io/engine.h"

#include "http_server/security.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <functional>
#include <cerrno>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ssl/error.hpp>
#include <type_traits>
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

// These numbers go to the client in the JSON body of a 400 answer, so they are part of the
// protocol and can't be renumbered.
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
  // A target that does not parse leaves all fields empty, which the callers then refuse as an
  // unknown transport. If a key is repeated, its last value wins.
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

// The TLS stream's composed operations are instantiated once per handler type, each a large
// amount of code: its handlers go through these few erased types.
using ErasedHandler = std::function<void(beast::error_code, std::size_t)>;
using BoundErasedHandler = net::executor_binder<ErasedHandler, net::any_io_executor>;
// For handlers that need no particular executor. std::function requires a copyable handler, so
// move-only things such as streams are kept in a shared object that the handler captures.
template <class Handler>
ErasedHandler Erased(Handler&& h) {
  return ErasedHandler(std::forward<Handler>(h));
}
template <class Handler>
BoundErasedHandler BoundErased(Handler&& h) {
  // Read before the handler disappears into std::function, which hides its associated executor.
  // Without binding it again, a strand-bound completion would run outside the session's strand.
  auto ex = net::get_associated_executor(h);
  return net::bind_executor(net::any_io_executor(ex), ErasedHandler(std::forward<Handler>(h)));
}

// Refuses a WebSocket upgrade with a plain HTTP answer, then drops the connection.
template <class Stream>
void WriteAndClose(Stream&& stream, HttpResponse res, http_server::ConnectionTicket ticket) {
  struct Op {
    Stream stream;
    HttpResponse res;
    http_server::ConnectionTicket ticket;
  };
  // async_write keeps references to the stream and the response, so both live in an object the
  // completion handler owns. The connection ticket goes with them and is given back when the
  // connection is really gone.
  auto op = std::make_shared<Op>(Op{std::move(stream), std::move(res), std::move(ticket)});
  // Bounds the write, so a client that does not read the refusal can't hold the connection.
  beast::get_lowest_layer(op->stream).expires_after(std::chrono::seconds(5));
  http::async_write(op->stream, op->res, Erased([op](beast::error_code, std::size_t) {
    beast::error_code ignored;
    beast::get_lowest_layer(op->stream).socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
    beast::get_lowest_layer(op->stream).close();
  }));
}

// A close frame, sent if the socket takes it at once, then the connection dropped.
void SendCloseFrame(int fd, std::uint16_t code) {
  const std::string frame = ws::CloseFrame(code);
  // The call must not block, since it can run with mu_ held. MSG_NOSIGNAL makes a vanished peer an
  // error return instead of a SIGPIPE that would end the process.
  [[maybe_unused]] auto n = ::send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// Ready wire bytes, because the probe is written past queue_ while the session still polls. The
// payload is six characters: type '3' (pong) and the echoed "probe".
std::shared_ptr<const std::string> ProbeFrame() {
  static const auto frame = [] {
    char head[ws::kMaxHeader];
    std::size_t h = ws::EncodeHeader(ws::kText, 6, head);
    return std::make_shared<const std::string>(std::string(head, h) + "3probe");
  }();
  return frame;
}

// Only a raw frame carries its own WebSocket header in data. The opcode is the low half of the
// first byte: 0x88 & 0x0f gives 8, a close.
bool IsCloseFrame(const Frame& f) {
  return f.raw && !f.data->empty() && (static_cast<unsigned char>((*f.data)[0]) & 0x0f) == ws::kClose;
}

// Has to agree with what WriteQueuedLocked puts on the wire, because partial writes are counted
// against it. The text opcode does for binary frames too, as the header's length depends only on
// the payload's: 200 bytes take a 4-byte header, 204 in all.
std::size_t WireSize(const Frame& f) {
  if (f.raw) return f.data->size();
  char head[ws::kMaxHeader];
  return ws::EncodeHeader(ws::kText, f.data->size(), head) + f.data->size();
}

}  // namespace

// One WebSocket connection, held by the session as probe_ or ws_ and by each pending completion
// handler, so its buffers outlast the operations using them. Handlers compare their pointer with
// probe_ and ws_ to learn whether the connection still matters.
struct EngineSocket::WsConn {
  WsConn(EngineSocket::Socket s, std::size_t max_message, http_server::ConnectionTicket t)
      : sock(std::move(s)), reader(max_message), ticket(std::move(t)) {}
  // sock takes the executor from `t` before tls moves `t` away. That works because sock is
  // declared before tls, and members are initialised in order of declaration.
  WsConn(std::unique_ptr<http_server::TlsStream> t, std::size_t max_message, http_server::ConnectionTicket tk)
      : sock(t->get_executor()), tls(std::move(t)), reader(max_message), ticket(std::move(tk)) {}
  // The socket under the connection, TLS or not.
  EngineSocket::Socket& Sock() { return tls ? beast::get_lowest_layer(*tls).socket() : sock; }
  // Bytes straight on the socket: a plain connection only; on TLS they would break the stream.
  void SendRawClose(std::uint16_t code) {
    if (!tls) SendCloseFrame(sock.native_handle(), code);
  }
  template <class Handler>
  void AsyncWrite(net::const_buffer b, Handler&& h) {
    // Callers allow one write at a time on a connection, by tls_writing or `writing`; overlapping
    // writes would mix their bytes. The buffer has to stay alive until the handler runs.
    if (tls) return net::async_write(*tls, b, BoundErased(std::forward<Handler>(h)));
    net::async_write(sock, b, std::forward<Handler>(h));
  }
  EngineSocket::Socket sock;  // unused (closed) over TLS
  std::unique_ptr<http_server::TlsStream> tls;
  // TLS: what the strand is writing, and the buffer reads land in (the TLS stream decrypts
  // into it; the plain path reads into a per-thread buffer instead).
  std::string out;
  // Read and changed on the strand only, so it needs no lock even where TlsFlush tests it with mu_
  // held.
  bool tls_writing = false;
  std::unique_ptr<char[]> in;
  ws::Reader reader;
  // Counts the connection against the listener's ceiling for as long as it is open.
  http_server::ConnectionTicket ticket;
  // A probe writes through Beast-free async writes, one at a time: "3probe" and pongs.
  std::shared_ptr<const std::string> writing;
  std::shared_ptr<const std::string> next_pong;
  bool probe_queued = false;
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

// Queues all the frames or none, then picks the way out: a TLS flush on the strand, a direct write
// from the calling thread, or a posted Flush for polling. Both limits are checked before anything
// is added. bypass_limit is for the server's own ping, which must go out even behind a full queue.
bool EngineSocket::Enqueue(const Frame* frames, std::size_t count, bool bypass_limit) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < count; ++i) bytes += frames[i].data->size();
  const auto& o = server_->Options();
  if (!bypass_limit &&
      (queued_bytes_ + bytes > o.max_queued_bytes || queue_.size() + count > o.max_queued_packets)) {
    // Set at once so that later senders are turned away before the strand gets to the close.
    // DoClose is posted, not called: it must run on the strand, and it needs mu_, which is held
    // here. It tests state_ and not closed_, so it still does its work.
    closed_ = true;
    net::post(strand_, [self = shared_from_this()] { self->DoClose("send queue full", false); });
    return false;
  }
  queue_.insert(queue_.end(), frames, frames + count);
  queued_bytes_ += bytes;
  if (KickTlsLocked()) return true;
  if (ws_fd_ >= 0) {
    // While a wait for writability is pending, that wait's handler will send this frame; a write
    // here would only meet the full socket again.
    if (!ws_waiting_) AfterWriteLocked(WriteQueuedLocked());
    return true;
  }
  // One posted Flush serves all frames queued before it runs, so a burst of sends ends up in a
  // single poll answer.
  if (!flush_posted_) {
    flush_posted_ = true;
    net::post(strand_, [self = shared_from_this()] { self->Flush(); });
  }
  return true;
}

// Enqueue for fan-outs: on a plain WebSocket it only queues and leaves the system call to a later
// pass. NeedsPass is returned once until FlushBroadcast runs, so the caller must hand that session
// to FlushInPass. If it did not, broadcast_pending_ would stay set and later broadcasts would wait
// for a pass that is not coming.
EngineSocket::BroadcastStep EngineSocket::QueueBroadcast(const Frame& frame) {
  std::lock_guard lock(mu_);
  if (closed_) return BroadcastStep::Dropped;
  const auto& o = server_->Options();
  if (queued_bytes_ + frame.data->size() > o.max_queued_bytes || queue_.size() + 1 > o.max_queued_packets) {
    closed_ = true;
    net::post(strand_, [self = shared_from_this()] { self->DoClose("send queue full", false); });
    return BroadcastStep::Dropped;
  }
  queue_.push_back(frame);
  queued_bytes_ += frame.data->size();
  if (KickTlsLocked()) return BroadcastStep::Queued;
  if (ws_fd_ < 0) {
    if (!flush_posted_) {
      flush_posted_ = true;
      net::post(strand_, [self = shared_from_this()] { self->Flush(); });
    }
    return BroadcastStep::Queued;
  }
  // A write waiting for the socket, or a pass already due, takes this frame along.
  if (ws_waiting_ || broadcast_pending_) return BroadcastStep::Queued;
  broadcast_pending_ = true;
  return BroadcastStep::NeedsPass;
}

void EngineSocket::FlushBroadcast() {
  std::lock_guard lock(mu_);
  // Cleared under the same lock as the write: a frame queued before this goes out now, and one
  // queued after it asks for a new pass.
  broadcast_pending_ = false;
  if (ws_fd_ >= 0 && !ws_waiting_) AfterWriteLocked(WriteQueuedLocked());
}

// Needs mu_ held and ws_fd_ valid. It gathers frames, sends them with one sendmsg, then removes
// what was sent from the queue. Done means the queue is empty, Blocked that the socket took less
// than offered, and Failed that the connection is broken; AfterWriteLocked acts on the result.
EngineSocket::WriteResult EngineSocket::WriteQueuedLocked() {
  // Up to kBatch frames per system call; a broadcast usually finds one frame queued.
  constexpr std::size_t kBatch = 32;
  // The io vectors point at these headers until sendmsg returns, so each frame of a batch needs
  // its own slot. A frame takes at most two entries, header and payload.
  char heads[kBatch][ws::kMaxHeader];
  iovec iov[kBatch * 2];
  while (!queue_.empty() && !close_sent_) {
    std::size_t n = 0, frames = 0, total = 0;
    for (const Frame& f : queue_) {
      if (frames == kBatch) break;
      if (f.raw) {
        iov[n++] = {const_cast<char*>(f.data->data()), f.data->size()};
      } else {
        std::size_t h = ws::EncodeHeader(f.binary ? ws::kBinary : ws::kText, f.data->size(), heads[frames]);
        iov[n++] = {heads[frames], h};
        if (!f.data->empty()) iov[n++] = {const_cast<char*>(f.data->data()), f.data->size()};
      }
      ++frames;
      // A batch ends at a close frame, so frames queued behind it are not sent along.
      if (IsCloseFrame(f)) break;
    }
    // Skip what an earlier call wrote of the front frame.
    std::size_t first = 0, skip = front_sent_;
    while (skip > 0 && skip >= iov[first].iov_len) skip -= iov[first++].iov_len;
    // Example: a 5-byte text has a 2-byte header, and 4 bytes went out earlier. The loop passes
    // the header and leaves skip at 2, so sending resumes at the third payload byte with 3 left.
    // front_sent_ stays below the front frame's wire size, so this can't run past that frame.
    iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + skip;
    iov[first].iov_len -= skip;
    for (std::size_t i = first; i < n; ++i) total += iov[i].iov_len;

    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = n - first;
    ssize_t w = ::sendmsg(ws_fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return WriteResult::Blocked;
      return WriteResult::Failed;
    }
    auto left = static_cast<std::size_t>(w);
    // Turns the byte count back into frames. With frames of 7 and 12 wire bytes and 10 written,
    // the first is popped and front_sent_ becomes 3 for the second.
    while (!queue_.empty()) {
      std::size_t rest = WireSize(queue_.front()) - front_sent_;
      if (left < rest) {
        front_sent_ += left;
        break;
      }
      left -= rest;
      front_sent_ = 0;
      if (IsCloseFrame(queue_.front())) close_sent_ = true;
      // Payload bytes only, and only once the whole frame is out, to match what was added when it
      // was queued.
      queued_bytes_ -= queue_.front().data->size();
      queue_.pop_front();
      if (left == 0) break;
    }
    // A short write already shows that the socket's buffer is full, so another call just to get
    // EAGAIN is spared.
    if (static_cast<std::size_t>(w) < total) return WriteResult::Blocked;
  }
  if (close_sent_) {
    // Nothing may follow a close frame.
    queue_.clear();
    queued_bytes_ = 0;
  }
  return WriteResult::Done;
}

// Runs with mu_ held, possibly on a sender's thread, so it only sets flags and posts the rest to
// the strand.
void EngineSocket::AfterWriteLocked(WriteResult r) {
  if (r == WriteResult::Done) return;
  auto self = shared_from_this();
  if (r == WriteResult::Blocked) {
    // Set here and not when the wait starts: from this moment other senders must only queue, or
    // they could write between the two halves of a frame's handling.
    ws_waiting_ = true;
    net::post(strand_, [self] { self->WaitWritable(); });
    return;
  }
  // The connection is broken: stop writing and let the strand close the session.
  ws_fd_ = -1;
  // With the descriptor withdrawn and closed_ set, senders stop at once. The strand then either
  // starts the close or, if one was already under way, finishes it.
  closed_ = true;
  net::post(strand_, [self] {
    if (self->state_ == State::Open) return self->DoClose("transport error", false);
    self->Finish();
  });
}

void EngineSocket::WaitWritable() {
  if (!ws_ || state_ == State::Closed) return;
  ws_->Sock().async_wait(net::socket_base::wait_write,
                       net::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec) {
                         std::lock_guard lock(self->mu_);
                         // Cleared under the lock in the same step as the retry. If the socket
                         // fills up again, AfterWriteLocked sets it and posts another wait.
                         self->ws_waiting_ = false;
                         if (ec || self->ws_fd_ < 0) return;
                         self->AfterWriteLocked(self->WriteQueuedLocked());
                       }));
}

// True means TLS has taken charge of the queue and the caller has nothing more to do. Senders
// can't write directly here, because the TLS stream may be used on the strand only; the flag keeps
// one kick posted at a time.
bool EngineSocket::KickTlsLocked() {
  if (!ws_tls_) return false;
  if (!tls_kick_posted_) {
    tls_kick_posted_ = true;
    net::post(strand_, [self = shared_from_this()] { self->TlsFlush(); });
  }
  return true;
}

void EngineSocket::TlsFlush() {
  // Up to this much per write: a TLS record holds 16 KiB, and a client that reads slowly
  // must not make one write hold the whole queue.
  constexpr std::size_t kChunk = 64 << 10;
  // The local copy keeps the connection and its buffer alive through the write.
  auto conn = ws_;
  if (!conn || !conn->tls || state_ == State::Closed) return;
  {
    std::lock_guard lock(mu_);
    tls_kick_posted_ = false;
    if (!ws_tls_ || conn->tls_writing) return;  // the write in flight takes the rest along
    conn->out.clear();
    // The size is tested before a frame is added, so a frame is not split and the buffer may pass
    // the limit: 60 KiB gathered plus a 100 KiB frame makes one write of 160 KiB. What is copied
    // here no longer counts against the queue limits.
    while (!queue_.empty() && !close_sent_ && conn->out.size() < kChunk) {
      const Frame& f = queue_.front();
      if (f.raw) {
        conn->out += *f.data;
      } else {
        char head[ws::kMaxHeader];
        conn->out.append(head, ws::EncodeHeader(f.binary ? ws::kBinary : ws::kText, f.data->size(), head));
        conn->out += *f.data;
      }
      // Marked when copied, not when written: the loop then stops and the rest of the queue is
      // dropped, so the close frame is the last thing in the buffer.
      if (IsCloseFrame(f)) close_sent_ = true;
      queued_bytes_ -= f.data->size();
      queue_.pop_front();
    }
    if (close_sent_) {
      queue_.clear();
      queued_bytes_ = 0;
    }
    if (conn->out.empty()) return;
  }
  conn->tls_writing = true;
  conn->AsyncWrite(net::buffer(conn->out),
                   net::bind_executor(strand_, [self = shared_from_this(), conn](boost::system::error_code ec,
                                                                                 std::size_t) {
                     conn->tls_writing = false;
                     // An idle panel keeps no burst-sized buffer.
                     if (conn->out.capacity() > (16u << 10)) std::string().swap(conn->out);
                     if (conn != self->ws_) return;
                     if (ec) {
                       {
                         std::lock_guard lock(self->mu_);
                         // Ends the TLS route under the lock, so a sender can't post another flush
                         // for a broken stream.
                         self->ws_tls_ = false;
                         self->closed_ = true;
                       }
                       if (self->state_ == State::Open) return self->DoClose("transport error", false);
                       return self->Finish();
                     }
                     // Goes round until a pass finds the queue empty, which also picks up the
                     // frames that arrived during the write.
                     self->TlsFlush();
                   }));
}

// Used both to fill a poll answer and to throw the queue away. The partial-write position is reset
// too, since it belonged to a frame that is no longer at the front.
std::vector<Frame> EngineSocket::TakeQueued() {
  std::lock_guard lock(mu_);
  std::vector<Frame> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  queued_bytes_ = 0;
  front_sent_ = 0;
  return out;
}

void EngineSocket::Close(std::string reason) {
  auto self = shared_from_this();
  // Posted even when already on the strand, so a handler that closes its own session returns
  // before the close begins.
  net::post(strand_, [self, reason = std::move(reason)] { self->DoClose(reason, true); });
}

void EngineSocket::StartPolling(Reply reply) {
  const auto& o = server_->Options();
  nlohmann::ordered_json open = {{"sid", id_},
                                 {"upgrades", nlohmann::ordered_json::array({"websocket"})},
                                 {"pingInterval", o.ping_interval.count()},
                                 {"pingTimeout", o.ping_timeout.count()},
                                 {"maxPayload", o.max_payload}};
  // The open packet goes out as the answer to the handshake request itself, and ReplyPoll does
  // nothing without a stored reply. Frames queued by the connection callback are not added; they
  // wait for the client's first real poll.
  pending_get_ = std::move(reply);
  auto frame = std::make_shared<const std::string>(eio::EncodeText(eio::PacketType::Open, open.dump()));
  ReplyPoll({Frame{frame, false}}, false);
  SchedulePing();
}

void EngineSocket::StartWebSocket(Socket socket, http_server::ConnectionTicket ticket) {
  BeginWebSocket(std::make_shared<WsConn>(std::move(socket), server_->Options().max_payload, std::move(ticket)));
}

void EngineSocket::StartWebSocket(std::unique_ptr<http_server::TlsStream> tls, http_server::ConnectionTicket ticket) {
  BeginWebSocket(std::make_shared<WsConn>(std::move(tls), server_->Options().max_payload, std::move(ticket)));
}

// Expects the handshake to be answered already. The upgrades list is empty, since there is no
// better transport to move to.
void EngineSocket::BeginWebSocket(std::shared_ptr<WsConn> conn) {
  const auto& o = server_->Options();
  nlohmann::ordered_json open = {{"sid", id_},
                                 {"upgrades", nlohmann::ordered_json::array()},
                                 {"pingInterval", o.ping_interval.count()},
                                 {"pingTimeout", o.ping_timeout.count()},
                                 {"maxPayload", o.max_payload}};
  transport_ = Transport::WebSocket;
  ws_ = std::move(conn);
  {
    // The open packet goes ahead of whatever the connection callback queued.
    std::lock_guard lock(mu_);
    auto frame = std::make_shared<const std::string>(eio::EncodeText(eio::PacketType::Open, open.dump()));
    queued_bytes_ += frame->size();
    queue_.push_front(Frame{frame, false});
    if (ws_->tls) {
      ws_tls_ = true;
      KickTlsLocked();
    } else {
      // From here on other threads may write straight to the socket, which is why the open packet
      // has to be at the front before the lock is released.
      ws_fd_ = ws_->sock.native_handle();
      AfterWriteLocked(WriteQueuedLocked());
    }
  }
  DoWsRead(ws_);
  SchedulePing();
}

void EngineSocket::OnPollRequest(HttpRequest req, Reply reply) {
  if (state_ == State::Closed) return reply(server_->ErrorResponse(req, kUnknownSid));
  // After an upgrade the socket is the only way in; a late poll gets an error and does not disturb
  // the session.
  if (transport_ == Transport::WebSocket) return reply(server_->ErrorResponse(req, kBadRequest));
  if (req.method() == http::verb::get) {
    if (pending_get_) {
      // Two polls at once means two clients share the id, or a broken client.
      reply(server_->PlainResponse(req, http::status::bad_request));
      return DoClose("transport error", false);
    }
    // Stored first and then answered by Flush: at once if frames are waiting, otherwise when the
    // next one is queued.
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
  // Refused before it is decoded, and the session ends with it.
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
  // The answer leaves before the packets are handled, so the client's POST does not wait for the
  // handlers. On a closing session the POST is still acknowledged, but its packets are dropped.
  reply(std::move(res));
  if (state_ != State::Open) return;
  auto packets = eio::DecodePayload(req.body());
  if (!packets) return DoClose("parse error", false);
  for (auto& p : *packets) {
    // A packet's handler may close the session, so the state is tested again before each one.
    if (state_ != State::Open) break;
    OnPacket(std::move(p));
  }
}

// The polling way out, posted by senders and called when a poll arrives. The session may have
// changed transport since the post, so the WebSocket routes are tried first. If an upgrade is past
// its probe but writes are not enabled yet, the frames stay queued.
void EngineSocket::Flush() {
  {
    std::lock_guard lock(mu_);
    flush_posted_ = false;
    if (KickTlsLocked()) return;
    if (ws_fd_ >= 0) {
      if (!ws_waiting_) AfterWriteLocked(WriteQueuedLocked());
      return;
    }
  }
  if (state_ == State::Closed || transport_ == Transport::WebSocket) return;
  if (!pending_get_) return;
  auto frames = TakeQueued();
  // During an upgrade an empty queue is answered as well, with a noop, because the client waits
  // for its poll to end before it switches.
  if (frames.empty() && !upgrading_) return;  // hold the poll until there is something to say
  ReplyPoll(std::move(frames), false);
}

// Answers the held poll once, and does nothing if none is held. A close packet goes last, and an
// empty body becomes a noop, since a payload must hold at least one packet. HTTP version and CORS
// headers follow the handshake, because the poll's own request is not kept.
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
  // Taken out of the member before the call, so that the reply can't be used twice. A moved-from
  // callable need not test as empty, hence the explicit null.
  auto reply = std::move(pending_get_);
  pending_get_ = nullptr;
  reply(std::move(res));
}

void EngineSocket::OnPacket(eio::Packet packet) {
  switch (packet.type) {
    case eio::PacketType::Message:
      // Empty once DoClose has run, so a packet that arrives late reaches nobody.
      if (handlers_.on_message) handlers_.on_message(packet.data, packet.binary);
      break;
    case eio::PacketType::Pong:
      // An unasked pong changes nothing; otherwise a client could put off the next ping for as
      // long as it liked.
      if (awaiting_pong_) SchedulePing();
      break;
    case eio::PacketType::Ping:
      // In protocol 4 only the server pings (the probe has its own path).
      DoClose("invalid heartbeat direction", false);
      break;
    case eio::PacketType::Close:
      // The client is leaving and will not read a close packet: a held poll ends with a noop.
      if (transport_ == Transport::Polling && pending_get_) ReplyPoll({}, false);
      DoClose("transport close", false);
      break;
    default:
      break;  // open, upgrade and noop mean nothing on an established transport
  }
}

// Starts a heartbeat round. Setting the expiry cancels the wait in progress, so one timer serves
// the pause before a ping, the wait for its pong and, in DoClose, the time left to a closing
// session.
void EngineSocket::SchedulePing() {
  awaiting_pong_ = false;
  ping_timer_.expires_after(server_->Options().ping_interval);
  ping_timer_.async_wait([self = shared_from_this()](beast::error_code ec) { self->OnPingTimer(ec); });
}

void EngineSocket::OnPingTimer(beast::error_code ec) {
  // A timer re-armed after it had already fired still delivers the old completion; only a
  // timer that is really due may act.
  if (ec || state_ != State::Open || ping_timer_.expiry() > std::chrono::steady_clock::now()) return;
  // The second firing in a round. With an interval of 25 s and a timeout of 20 s, a silent client
  // is closed 45 s after its last awaited pong.
  if (awaiting_pong_) return DoClose("ping timeout", false);
  Frame f{std::make_shared<const std::string>(eio::EncodeText(eio::PacketType::Ping)), false};
  Enqueue(&f, 1, true);
  awaiting_pong_ = true;
  ping_timer_.expires_after(server_->Options().ping_timeout);
  ping_timer_.async_wait([self = shared_from_this()](beast::error_code ec) { self->OnPingTimer(ec); });
}

// Arms one read. The completion handler arms the next only after it has dealt with the bytes, so a
// connection's items are handled in order and one at a time.
void EngineSocket::DoWsRead(std::shared_ptr<WsConn> conn) {
  if (conn->tls) {
    // OpenSSL decides what the socket's bytes are; it reads into the connection's buffer.
    constexpr std::size_t kIn = 4 << 10;  // clients send little; OpenSSL keeps the rest of a record
    if (!conn->in) conn->in = std::make_unique<char[]>(kIn);
    auto* tls = conn->tls.get();
    tls->async_read_some(net::buffer(conn->in.get(), kIn),
                         BoundErased(net::bind_executor(
                             strand_, [self = shared_from_this(), conn](boost::system::error_code ec, std::size_t n) {
                               self->OnWsTlsRead(conn, ec, n);
                             })));
    return;
  }
  // Wait for readiness and read into a per-thread buffer: idle clients hold no read buffer.
  auto* sock = &conn->sock;
  sock->async_wait(net::socket_base::wait_read,
                   net::bind_executor(strand_, [self = shared_from_this(), conn](boost::system::error_code ec) {
                     self->OnWsReadable(conn, ec);
                   }));
}

void EngineSocket::OnWsReadable(std::shared_ptr<WsConn> conn, boost::system::error_code ec) {
  auto current = [&] { return conn == ws_ || conn == probe_; };
  // Losing a probe leaves the session on polling. Losing the session's own socket starts the close
  // or, if we were already closing, is the end that was waited for.
  auto lost = [&](const char* reason) {
    if (conn == probe_) return AbortProbe();
    if (conn != ws_) return;
    if (state_ == State::Open) return DoClose(reason, false);
    Finish();
  };
  if (!current() || state_ == State::Closed) return;
  if (ec) return lost("transport error");
  // Shared by all connections this thread serves, so the bytes must be used up before the function
  // returns.
  thread_local char buf[64 * 1024];
  // At most 16 reads of 64 KiB, 1 MiB, per wake-up; then the read is armed again, so one busy
  // client can't keep the thread from the others.
  for (int round = 0; round < 16; ++round) {
    ssize_t n = ::recv(conn->sock.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return lost("transport error");
    }
    if (n == 0) return lost("transport close");
    if (!OnWsBytes(conn, std::string_view(buf, static_cast<std::size_t>(n)))) return;
    // A read that does not fill the buffer has most likely emptied the socket, so the extra call
    // is spared. Anything that came in since wakes the next wait.
    if (static_cast<std::size_t>(n) < sizeof buf) break;
  }
  DoWsRead(conn);
}

bool EngineSocket::OnWsBytes(const std::shared_ptr<WsConn>& conn, std::string_view in) {
  while (!in.empty()) {
    ws::Reader::Item item;
    // Feed reports how much it used, up to one complete item. It must use something whenever it
    // yields none, or this loop would not end.
    in.remove_prefix(conn->reader.Feed(in, item));
    if (item.kind == ws::Reader::Kind::None) continue;
    OnWsItem(conn, item);
    // Tested after each item, because handling one can abort the probe or end the session; false
    // tells the caller not to read again. A probe that has just become ws_ passes, and the bytes
    // left over are read as session traffic.
    if ((conn != ws_ && conn != probe_) || state_ == State::Closed) return false;
  }
  return true;
}

void EngineSocket::OnWsTlsRead(std::shared_ptr<WsConn> conn, boost::system::error_code ec, std::size_t n) {
  if ((conn != ws_ && conn != probe_) || state_ == State::Closed) return;
  if (ec) {
    // A peer that drops TCP without the TLS goodbye shows up as stream_truncated, which is
    // reported as an ordinary close.
    const char* reason =
        ec == net::error::eof || ec == net::ssl::error::stream_truncated ? "transport close" : "transport error";
    if (conn == probe_) return AbortProbe();
    if (state_ == State::Open) return DoClose(reason, false);
    return Finish();
  }
  if (!OnWsBytes(conn, std::string_view(conn->in.get(), n))) return;
  DoWsRead(conn);
}

void EngineSocket::OnWsItem(const std::shared_ptr<WsConn>& conn, ws::Reader::Item& item) {
  using Kind = ws::Reader::Kind;
  // Worked out for each item, since the item before may have turned the probe into the session's
  // socket.
  const bool is_probe = conn == probe_;
  switch (item.kind) {
    case Kind::Error:
    case Kind::Close: {
      // A close is answered with the peer's own code (RFC 6455, 5.5.1); a bare close with 1000.
      std::uint16_t reply = item.close_code != 0 ? item.close_code : std::uint16_t{ws::kNormal};
      if (is_probe) {
        conn->SendRawClose(reply);
        return AbortProbe();
      }
      if (state_ != State::Open) return Finish();  // the answer to our own close
      // Sent before DoClose, which discards the queue when the close is not graceful.
      SendCloseNow(reply);
      return DoClose(item.kind == Kind::Close ? "transport close" : "transport error", false);
    }
    case Kind::Ping: {
      char head[ws::kMaxHeader];
      std::size_t h = ws::EncodeHeader(ws::kPong, item.data.size(), head);
      // A pong must echo the ping's data. The header is already built in, so the frame is marked
      // raw; on a probe it bypasses the queue, which has no socket yet.
      auto pong = std::make_shared<const std::string>(std::string(head, h) + item.data);
      if (is_probe) return ProbeWrite(conn, std::move(pong), true);
      // Pongs count against the send queue like everything else: a client that pings and
      // never reads fills it and is closed, instead of growing the queue without bound.
      Frame f{pong, false, true};
      Enqueue(&f, 1, false);
      return;
    }
    case Kind::Pong:
    case Kind::None:
      return;
    case Kind::Message:
      break;
  }
  if (is_probe) return OnProbeMessage(conn, item.data, item.binary);
  if (state_ != State::Open) return;
  // Binary frames have no type digit and are messages as they stand. A text frame such as "4hi" is
  // decoded to a message with the data "hi".
  if (item.binary) return OnPacket(eio::Packet{eio::PacketType::Message, std::move(item.data), true});
  if (auto p = eio::DecodeText(item.data)) return OnPacket(std::move(*p));
  DoClose("parse error", false);
}

void EngineSocket::SendCloseNow(std::uint16_t code) {
  std::lock_guard lock(mu_);
  // Never into the middle of a frame, and never a second close.
  if (ws_fd_ < 0 || front_sent_ != 0 || close_sent_) return;
  SendCloseFrame(ws_fd_, code);
  // Stops WriteQueuedLocked and TlsFlush from sending anything after the close frame.
  close_sent_ = true;
}

void EngineSocket::CloseWs() {
  if (!ws_) return;
  {
    // Writers use the descriptor under the lock: once it is withdrawn there, none can.
    std::lock_guard lock(mu_);
    ws_fd_ = -1;
    ws_tls_ = false;
  }
  boost::system::error_code ignored;
  // Closing comes after the withdrawal because the system may give the same descriptor number to a
  // new connection, which a late writer would then write into. It also completes the pending waits
  // with an error.
  ws_->Sock().close(ignored);
}

void EngineSocket::OnProbe(Socket socket, http_server::ConnectionTicket ticket) {
  BeginProbe(std::make_shared<WsConn>(std::move(socket), server_->Options().max_payload, std::move(ticket)));
}

void EngineSocket::OnProbe(std::unique_ptr<http_server::TlsStream> tls, http_server::ConnectionTicket ticket) {
  BeginProbe(std::make_shared<WsConn>(std::move(tls), server_->Options().max_payload, std::move(ticket)));
}

// Takes a second connection beside the polling one. The session goes on polling until the client
// sends "5"; if that does not happen in time, only the probe is dropped.
void EngineSocket::BeginProbe(std::shared_ptr<WsConn> conn) {
  if (state_ != State::Open || transport_ == Transport::WebSocket || probe_) {
    // One WebSocket per session: a second one is closed at once.
    conn->SendRawClose(ws::kNormal);
    boost::system::error_code ignored;
    conn->Sock().close(ignored);
    return;
  }
  probe_ = std::move(conn);
  upgrade_timer_.expires_after(server_->Options().upgrade_timeout);
  // The connection is captured so that a late firing meant for an earlier probe can't abort a
  // newer one.
  upgrade_timer_.async_wait([self = shared_from_this(), conn = probe_](beast::error_code ec) {
    if (!ec && self->probe_ == conn) self->AbortProbe();
  });
  DoWsRead(probe_);
}

// The upgrade takes two steps: "2probe" is answered with "3probe" and frees the held poll, then
// "5" makes this the session's transport. Another message, or one of these out of turn, drops the
// probe and leaves polling as it was.
void EngineSocket::OnProbeMessage(std::shared_ptr<WsConn> conn, std::string_view text, bool binary) {
  if (!binary && text == "2probe" && !upgrading_) {
    upgrading_ = true;
    static const auto kProbe = ProbeFrame();
    ProbeWrite(conn, kProbe, false);
    return Flush();  // releases the held poll, so the client can pause polling
  }
  if (!binary && text == "5" && upgrading_) {
    // The client sent this after it read "3probe", so that write is complete.
    upgrade_timer_.cancel();
    upgrading_ = false;
    transport_ = Transport::WebSocket;
    ws_ = std::move(probe_);
    probe_.reset();
    // The leftover poll ends with a noop. Frames waiting in the queue are left for the WebSocket,
    // so none goes out twice or ahead of its turn.
    if (pending_get_) ReplyPoll({}, false);
    // A pong still being written keeps the socket until it is out (see ProbeWrite).
    if (!ws_->writing) EnableWsWrites();
    return;
  }
  AbortProbe();
}

// Writes to a probe outside queue_, one frame at a time. The completion handler starts whatever
// waited meanwhile, or hands the socket to the queue if the upgrade finished during the write.
void EngineSocket::ProbeWrite(const std::shared_ptr<WsConn>& conn, std::shared_ptr<const std::string> data,
                              bool pong) {
  if (conn->writing) {
    // One write at a time. Of the pongs that wait, only the newest is kept (RFC 6455 allows
    // answering just the most recent ping), so a ping flood holds at most two frames.
    if (pong) {
      conn->next_pong = std::move(data);
    } else {
      conn->probe_queued = true;
    }
    return;
  }
  conn->writing = std::move(data);
  conn->AsyncWrite(net::buffer(*conn->writing),
                   net::bind_executor(strand_, [self = shared_from_this(), conn](boost::system::error_code ec,
                                                                                 std::size_t) {
                     conn->writing.reset();
                     if (conn == self->ws_) {
                       // The upgrade completed while this write was out: the session's
                       // queue takes over the socket now, the waiting pong first.
                       if (conn->next_pong) {
                         Frame f{std::move(conn->next_pong), false, true};
                         self->Enqueue(&f, 1, false);
                       }
                       return self->EnableWsWrites();
                     }
                     if (conn != self->probe_) return;
                     if (ec) {
                       if (conn == self->probe_) self->AbortProbe();
                       return;
                     }
                     // The probe answer goes before a waiting pong, since the client can't go on
                     // with the upgrade without it. The pong follows when that write completes.
                     if (conn->probe_queued) {
                       conn->probe_queued = false;
                       return self->ProbeWrite(conn, ProbeFrame(), false);
                     }
                     if (conn->next_pong) self->ProbeWrite(conn, std::move(conn->next_pong), true);
                   }));
}

// The moment the queue takes over an upgraded socket. Until then Enqueue finds no WebSocket route,
// and what was sent during the switch collects in queue_; it is all written from here. No probe
// write may be in progress.
void EngineSocket::EnableWsWrites() {
  if (state_ == State::Closed) return;
  std::lock_guard lock(mu_);
  if (ws_->tls) {
    ws_tls_ = true;
    KickTlsLocked();
    return;
  }
  ws_fd_ = ws_->sock.native_handle();
  if (!ws_waiting_) AfterWriteLocked(WriteQueuedLocked());
}

void EngineSocket::AbortProbe() {
  upgrade_timer_.cancel();
  upgrading_ = false;
  if (!probe_) return;
  // Moved out before closing, so the completions that the close triggers no longer find their
  // connection in probe_ and return. Calling this without a probe only resets the upgrade's timer
  // and flag.
  auto probe = std::move(probe_);
  probe_.reset();
  boost::system::error_code ignored;
  probe->Sock().close(ignored);
}

// Starts the end of a session, and only the first call counts. Without `graceful` the queued
// frames are dropped. With it they are still delivered and the session stays in Closing until the
// peer answers, polls again or runs out of time.
void EngineSocket::DoClose(const std::string& reason, bool graceful) {
  if (state_ != State::Open) return;
  closed_ = true;
  state_ = State::Closing;
  ping_timer_.cancel();
  AbortProbe();
  if (handlers_.on_close) {
    // Taken out and cleared before the call, so the callback runs once, no message follows it, and
    // what the handlers captured is released.
    auto on_close = std::move(handlers_.on_close);
    handlers_ = Handlers{};
    on_close(reason);
  }
  if (transport_ == Transport::WebSocket) {
    if (graceful) {
      // The queued frames, then our close frame; the peer's answer (or its going away)
      // ends the session. A peer that stopped reading would hold them for ever.
      ping_timer_.expires_after(server_->Options().ping_timeout);
      ping_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (ec || self->state_ == State::Closed) return;
        self->Finish();
      });
      static const auto kClose = std::make_shared<const std::string>(ws::CloseFrame(ws::kNormal));
      std::lock_guard lock(mu_);
      // Added past the queue limits: the close has to go out even when the queue is full.
      queue_.push_back(Frame{kClose, false, true});
      queued_bytes_ += kClose->size();
      if (KickTlsLocked()) return;
      if (ws_fd_ >= 0 && !ws_waiting_) AfterWriteLocked(WriteQueuedLocked());
      return;
    }
    return Finish();
  }
  // With the queue emptied here, the branch below finds no frames and answers a held poll with the
  // close packet alone.
  if (!graceful) TakeQueued();
  if (pending_get_) {
    auto frames = TakeQueued();
    if (frames.empty()) {
      ReplyPoll({}, true);
      return Finish();
    }
    // The last messages go now, and the close packet waits for the next poll, where OnPollRequest
    // sends it in the Closing state.
    ReplyPoll(std::move(frames), false);
  } else if (!graceful) {
    // Nobody is waiting for an answer, so the session goes at once, and a later poll is told that
    // its id is unknown.
    return Finish();
  }
  // The client learns of the close on its next poll; if it never comes, forget the session.
  auto linger = std::min<std::chrono::milliseconds>(
      server_->Options().ping_interval + server_->Options().ping_timeout, std::chrono::seconds(30));
  // The shorter of 30 s and one full heartbeat: 25 s + 20 s gives 30 s, and 5 s + 4 s gives 9 s.
  // The ping timer is free for this, since it was cancelled above.
  ping_timer_.expires_after(linger);
  ping_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->Finish();
  });
}

// The final step, reached from several paths and done once. It must run on the strand, with mu_
// not held, because TakeQueued and CloseWs lock it.
void EngineSocket::Finish() {
  if (state_ == State::Closed) return;
  state_ = State::Closed;
  closed_ = true;
  ping_timer_.cancel();
  upgrade_timer_.cancel();
  TakeQueued();
  CloseWs();
  AbortProbe();
  // A poll still held gets a close packet, or its HTTP request would stay open.
  if (pending_get_) ReplyPoll({}, true);
  handlers_ = Handlers{};
  // Drops the server's reference to the session. The handler that led here holds its own, so the
  // object lasts until it returns.
  server_->Remove(id_);
}
// ---------------------------------------------------------------------------------------
// EngineServer

EngineServer::EngineServer(net::any_io_executor ex, EngineOptions options)
    : ex_(std::move(ex)), options_(std::move(options)), pass_strand_(ex_), pass_timer_(pass_strand_) {}

// Collects sessions with broadcast frames and writes them in passes, one pass at a time with a
// rest between. Under load several broadcasts gather in a session's queue and leave in one system
// call; after a quiet spell the pass starts at once.
void EngineServer::FlushInPass(std::vector<EngineSocketPtr> sessions) {
  if (sessions.empty()) return;
  std::lock_guard lock(pass_mu_);
  if (waiting_.empty()) {
    waiting_ = std::move(sessions);
  } else {
    waiting_.insert(waiting_.end(), std::make_move_iterator(sessions.begin()),
                    std::make_move_iterator(sessions.end()));
  }
  // A running pass starts the next one when it ends; a timed one is already due.
  if (pass_running_ || pass_timed_) return;
  if (std::chrono::steady_clock::now() >= rest_until_) return StartPassLocked();
  ArmPassTimer(rest_until_);
}

// Needs pass_mu_ held and waiting_ not empty. With no sessions there would be no slices, PassDone
// would not be called and pass_running_ would stay true, so each caller checks first.
void EngineServer::StartPassLocked() {
  pass_running_ = true;
  pass_started_ = std::chrono::steady_clock::now();
  auto sessions = std::make_shared<const std::vector<EngineSocketPtr>>(std::move(waiting_));
  waiting_.clear();
  // In slices, so that every I/O thread takes a share of a large fan-out.
  constexpr std::size_t kSlice = 128;
  // Rounds up: 300 sessions give (300 + 127) / 128 = 3 slices, the last with 44 sessions.
  const std::size_t slices = (sessions->size() + kSlice - 1) / kSlice;
  // Holds the full count before the first slice is posted, because a slice may finish on another
  // thread while this loop still runs.
  auto left = std::make_shared<std::atomic<std::size_t>>(slices);
  for (std::size_t first = 0; first < sessions->size(); first += kSlice) {
    net::post(ex_, [self = shared_from_this(), sessions, left, first] {
      const std::size_t last = std::min(first + kSlice, sessions->size());
      for (std::size_t i = first; i < last; ++i) (*sessions)[i]->FlushBroadcast();
      // fetch_sub returns the value before the subtraction, so 1 means this was the last slice.
      if (left->fetch_sub(1) == 1) self->PassDone();
    });
  }
}

void EngineServer::PassDone() {
  std::lock_guard lock(pass_mu_);
  pass_running_ = false;
  const auto now = std::chrono::steady_clock::now();
  const auto took = now - pass_started_;
  // The rest grows with the cost of the pass, up to a ceiling. With a factor of 2 and a ceiling of
  // 30 ms, a pass of 10 ms is followed by 20 ms of rest and one of 20 ms by 30 ms.
  rest_until_ = now + std::min<std::chrono::steady_clock::duration>(took * options_.broadcast_rest_factor,
                                                                     options_.broadcast_max_wait);
  if (waiting_.empty()) return;
  if (now >= rest_until_) return StartPassLocked();
  ArmPassTimer(rest_until_);
}

// Called with pass_mu_ held. The flag goes up at once so that no second timer is armed, while the
// timer itself is touched only on its strand. A time already past by then simply fires
// immediately.
void EngineServer::ArmPassTimer(std::chrono::steady_clock::time_point at) {
  pass_timed_ = true;
  net::post(pass_strand_, [self = shared_from_this(), at] {
    self->pass_timer_.expires_at(at);
    self->pass_timer_.async_wait([self](beast::error_code ec) {
      if (ec) return;
      std::lock_guard lock(self->pass_mu_);
      self->pass_timed_ = false;
      if (!self->waiting_.empty()) self->StartPassLocked();
    });
  });
}

std::size_t EngineServer::SessionCount() {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

void EngineServer::Remove(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  // A session that ends before it signed in gives its place back here. Clearing the flag keeps the
  // place from being released a second time.
  if (it->second->pending_) {
    it->second->pending_ = false;
    ReleaseLocked(it->second->peer_);
  }
  sessions_.erase(it);
}

// Takes a place for a session not yet signed in, testing and counting under one lock so that
// parallel handshakes can't both take the last one. A limit of 0 means no limit. Each success must
// be matched by one ReleaseLocked, through SignedIn, Remove or a failed handshake.
bool EngineServer::Reserve(const std::string& peer) {
  std::lock_guard lock(mu_);
  if (options_.max_pending && pending_ >= options_.max_pending) return false;
  // This may create an entry at 0, but the refusal below leaves none behind: it needs a count at
  // or above a non-zero limit, so the entry existed already.
  auto& mine = pending_by_peer_[peer];
  if (options_.max_pending_per_address && mine >= options_.max_pending_per_address) return false;
  ++mine;
  ++pending_;
  return true;
}

void EngineServer::ReleaseLocked(const std::string& peer) {
  if (pending_ > 0) --pending_;
  auto it = pending_by_peer_.find(peer);
  if (it == pending_by_peer_.end()) return;
  // Erased at zero, so a flood from many addresses leaves nothing behind.
  if (--it->second == 0) pending_by_peer_.erase(it);
}

// Frees the session's place among the pending ones while the session itself goes on. Repeated
// calls do nothing.
void EngineServer::SignedIn(EngineSocket& session) {
  std::lock_guard lock(mu_);
  if (!session.pending_) return;
  session.pending_ = false;
  ReleaseLocked(session.peer_);
}

std::size_t EngineServer::PendingCount() {
  std::lock_guard lock(mu_);
  return pending_;
}

// Returns a shared pointer copied under the lock, so the session stays alive if another thread
// removes it. It may still close before the caller's posted work runs, which is why OnPollRequest
// and BeginProbe test the state again.
EngineSocketPtr EngineServer::Find(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

// The caller must have reserved a place for `peer`. From here the session holds the server and the
// server's map holds the session; Remove breaks that circle.
EngineSocketPtr EngineServer::Create(const HttpRequest& req, const std::string& peer) {
  HttpRequest handshake;
  // Only the request line and headers are kept; they are needed later to build poll answers.
  handshake.base() = req.base();
  auto s = std::make_shared<EngineSocket>(shared_from_this(), GenerateId(), std::move(handshake));
  s->peer_ = peer;
  std::lock_guard lock(mu_);
  sessions_.emplace(s->Id(), s);
  return s;
}

void EngineServer::Decorate(HttpResponse& res, const HttpRequest& req) const {
  if (options_.cors_origin.empty()) return;
  res.set(http::field::access_control_allow_origin, options_.cors_origin);
  // Browsers reject credentials together with "*", so they are allowed only for a named origin.
  if (options_.cors_origin != "*") {
    res.set(http::field::access_control_allow_credentials, "true");
    res.set(http::field::vary, "Origin");
  }
  if (req.method() == http::verb::options) {
    res.set(http::field::access_control_allow_methods, "GET,HEAD,PUT,PATCH,POST,DELETE");
    auto asked = req[http::field::access_control_request_headers];
    // The headers the preflight asks for are granted as asked.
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
  // Comes after the body is set, because it derives Content-Length from it.
  res.prepare_payload();
  return res;
}

// Plain HTTP traffic: a request with a sid goes to its session, one without opens a new polling
// session. The checks run from general to specific, and the first that fails picks the error code.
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
    // Session state belongs to the strand, so the request and its reply are moved there instead of
    // being handled on this thread.
    net::post(s->GetStrand(), [s, req = std::move(req), reply = std::move(reply)]() mutable {
      s->OnPollRequest(std::move(req), std::move(reply));
    });
    return;
  }
  if (req.method() != http::verb::get) return reply(ErrorResponse(req, kBadHandshakeMethod));
  if (q.transport != "polling") return reply(ErrorResponse(req, kBadRequest));
  if (q.eio != "4") return reply(ErrorResponse(req, kUnsupportedProtocol));
  // Before sign-in a session costs its holder nothing: their number is bounded, in all and
  // per address, so that a flood of handshakes cannot grow the process.
  const std::string peer = http_server::Peer(req);
  if (!Reserve(peer)) return reply(PlainResponse(req, http::status::service_unavailable));
  auto s = Create(req, peer);
  net::post(s->GetStrand(), [self = shared_from_this(), s, reply = std::move(reply)]() mutable {
    // Runs before the open packet is sent, so the handlers are in place before the client can know
    // the session's id.
    if (self->on_connection_) self->on_connection_(s);
    s->StartPolling(std::move(reply));
  });
}

template <class Stream>
void EngineServer::HandleUpgrade(Stream&& stream, HttpRequest&& req, http_server::ConnectionTicket ticket) {
  Query q = ParseQuery(req.target());
  // -1 stands for no error, because 0 is a real code (kTransportUnknown).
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
    return WriteAndClose(std::move(stream), std::move(res), std::move(ticket));
  }
  const std::string peer = http_server::Peer(req);
  // A connection for an existing session takes no new place, since that session was counted at its
  // own handshake.
  if (!existing && !Reserve(peer)) {
    HttpResponse res{http::status::service_unavailable, req.version()};
    res.keep_alive(false);
    res.prepare_payload();
    return WriteAndClose(std::move(stream), std::move(res), std::move(ticket));
  }
  // A deadline left from the HTTP phase would otherwise cut off a long-lived connection.
  beast::get_lowest_layer(stream).expires_never();
  // Small frames one after another: Nagle's algorithm with delayed ACKs would hold each
  // broadcast back by up to tens of milliseconds.
  beast::error_code ignored;
  beast::get_lowest_layer(stream).socket().set_option(net::ip::tcp::no_delay(true), ignored);
  auto request = std::make_shared<HttpRequest>(std::move(req));
  // A handshake that fails before its session exists gives its place back.
  auto release = [self = shared_from_this(), existing, peer] {
    if (existing) return;
    std::lock_guard lock(self->mu_);
    self->ReleaseLocked(peer);
  };
  // Hands the opened connection to its session: the bare socket, or the TLS stream whole
  // (OpenSSL's state goes with it).
  auto open = [self = shared_from_this(), request, existing, peer](auto transport,
                                                                   http_server::ConnectionTicket ticket) {
    if (existing) {
      net::post(existing->GetStrand(),
                [existing, transport = std::move(transport), ticket = std::move(ticket)]() mutable {
                  existing->OnProbe(std::move(transport), std::move(ticket));
                });
      return;
    }
    // Created only once the handshake has been answered, so a failed one leaves no session in the
    // map.
    auto s = self->Create(*request, peer);
    net::post(s->GetStrand(), [self, s, transport = std::move(transport), ticket = std::move(ticket)]() mutable {
      if (self->on_connection_) self->on_connection_(s);
      s->StartWebSocket(std::move(transport), std::move(ticket));
    });
  };
  if constexpr (std::is_same_v<Stream, http_server::TlsStream>) {
    // The opening handshake's answer is written here rather than by Beast's WebSocket
    // stream: that stream over TLS would double what this file costs to compile, for one
    // answer (RFC 6455, 4.2.2). The frames after it are ours either way (ws_codec.h).
    auto key = (*request)[http::field::sec_websocket_key];
    // A key is 16 bytes in base64, which makes 24 characters. The other conditions are the
    // protocol's too: version 13, GET and HTTP/1.1.
    if ((*request)[http::field::sec_websocket_version] != "13" || key.size() != 24 ||
        request->method() != http::verb::get || request->version() != 11) {
      HttpResponse res{http::status::bad_request, request->version()};
      res.set(http::field::sec_websocket_version, "13");
      res.keep_alive(false);
      res.prepare_payload();
      release();
      return WriteAndClose(std::move(stream), std::move(res), std::move(ticket));
    }
    websocket::detail::sec_ws_accept_type accept;
    websocket::detail::make_sec_ws_accept(accept, key);
    HttpResponse res{http::status::switching_protocols, 11};
    res.set(http::field::upgrade, "websocket");
    res.set(http::field::connection, "upgrade");
    res.set(http::field::sec_websocket_accept, std::string_view(accept.data(), accept.size()));
    struct Op {
      std::unique_ptr<http_server::TlsStream> tls;
      HttpResponse res;
      http_server::ConnectionTicket ticket;
    };
    auto op = std::make_shared<Op>(
        Op{std::make_unique<http_server::TlsStream>(std::move(stream)), std::move(res), std::move(ticket)});
    beast::get_lowest_layer(*op->tls).expires_after(std::chrono::seconds(10));
    http::async_write(*op->tls, op->res, Erased([op, open, release](beast::error_code ec, std::size_t) mutable {
      // On failure the shared Op goes away with this handler, and with it the stream and the
      // connection's ticket.
      if (ec) return release();
      beast::get_lowest_layer(*op->tls).expires_never();
      open(std::move(op->tls), std::move(op->ticket));
    }));
  } else {
    using Ws = websocket::stream<Stream>;
    auto ws = std::make_shared<Ws>(std::move(stream));
    // Ten seconds for the handshake, then no idle limit and no pings from Beast; the session's own
    // heartbeat watches the connection afterwards.
    ws->set_option(websocket::stream_base::timeout{std::chrono::seconds(10), websocket::stream_base::none(), false});
    // Beast answers the opening handshake; the frames after it are ours (ws_codec.h).
    ws->async_accept(*request, [ws, request, open, release, ticket = std::move(ticket)](beast::error_code ec) mutable {
      if (ec) return release();
      // Takes the bare socket out of Beast's stream, which is destroyed with this handler.
      open(beast::get_lowest_layer(*ws).release_socket(), std::move(ticket));
    });
  }
}

// Each callback holds the server, so it lives at least as long as the mount. The server must
// itself be owned by a shared_ptr, or shared_from_this throws.
http_server::Mount EngineServer::MakeMount(std::string prefix) {
  auto self = shared_from_this();
  return http_server::Mount{
      std::move(prefix),
      [self](HttpRequest&& req, Reply reply) { self->HandleRequest(std::move(req), std::move(reply)); },
      [self](beast::tcp_stream&& stream, HttpRequest&& req, http_server::ConnectionTicket ticket) {
        self->HandleUpgrade(std::move(stream), std::move(req), std::move(ticket));
      },
      [self](http_server::TlsStream&& stream, HttpRequest&& req, http_server::ConnectionTicket ticket) {
        self->HandleUpgrade(std::move(stream), std::move(req), std::move(ticket));
      }};
}

}  // namespace socket_io
