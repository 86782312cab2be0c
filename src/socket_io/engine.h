// Engine.IO protocol 4 server: sessions over long-polling and WebSocket, the upgrade from
// one to the other, heartbeats and the bounded send queue of every session.
//
// Threads: requests arrive on any I/O thread and are posted to the session's strand; all
// session state (transport, held GET, WebSocket, timers) is touched only on that strand.
// Send() may be called from any thread and appends to a mutex-guarded queue. Over WebSocket
// the caller then writes the queue out itself when the socket is idle (one gathered,
// non-blocking system call); only what the kernel does not take at once waits, on the
// strand, for the socket to become writable. Over polling the queue is drained into the held
// GET on the strand. A WebSocket over TLS cannot be written beside OpenSSL's back: there the
// caller only wakes the strand, which writes the queue through the TLS stream, one write at a
// time, everything queued meanwhile going out together in the next.
//
// Session states: open (polling, upgrading or websocket) -> closing (a polling session
// keeps its last packets and the close packet for the client's next GET, for a while) ->
// closed (removed from the table).
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "http_server/mount.h"
#include "socket_io/eio_codec.h"
#include "socket_io/ws_codec.h"

namespace socket_io {

// velmora's pacing of broadcasts. The live panels are read by people, for whom a change
// shown within 0.1 s is instant, while the appliance's two cores are shared with the PBX.
// A client that gets fewer than 12.5 messages a second never waits; past that, each write
// carries everything of the last 80 ms, so a busy fan-out costs a fraction of the system
// calls (which are most of its CPU time).
inline constexpr std::chrono::milliseconds kVelmoraBroadcastInterval{80};

struct EngineOptions {
  std::chrono::milliseconds ping_interval{20000};
  std::chrono::milliseconds ping_timeout{60000};
  std::chrono::milliseconds upgrade_timeout{10000};
  std::size_t max_payload = 1000000;
  // Per-session send queue (pongs included); a session that lets it overflow is closed.
  std::size_t max_queued_bytes = 8u << 20;
  std::size_t max_queued_packets = 8192;
  // Access-Control-Allow-Origin for polling; empty sends no CORS headers.
  std::string cors_origin;
  // Broadcast frames reach a WebSocket client at most once per interval, together in one
  // write; a client that was written to longer ago than that gets the next one at once. On
  // a busy fan-out this trades up to one interval of latency for a fraction of the system
  // calls. Zero writes every broadcast at once.
  std::chrono::milliseconds broadcast_interval{0};
};

// One frame ready for the wire: an Engine.IO text packet ("4...") or binary message bytes.
// `raw` marks a complete WebSocket control frame (pong, close), written as it stands.
struct Frame {
  std::shared_ptr<const std::string> data;
  bool binary = false;
  bool raw = false;
};

class EngineServer;

class EngineSocket : public std::enable_shared_from_this<EngineSocket> {
 public:
  struct Handlers {
    std::function<void(std::string_view data, bool binary)> on_message;
    std::function<void(const std::string& reason)> on_close;
  };
  // Type-erased, since Beast keeps work guards on the handler executor (a strand inside).
  using Strand = boost::asio::any_io_executor;
  using Socket = boost::asio::ip::tcp::socket;

  EngineSocket(std::shared_ptr<EngineServer> server, std::string id, http_server::HttpRequest handshake);
  ~EngineSocket();

  const std::string& Id() const { return id_; }
  // The request that opened the session (headers and target; no body).
  const http_server::HttpRequest& Handshake() const { return handshake_; }
  Strand& GetStrand() { return strand_; }
  EngineServer& Server() { return *server_; }

  // Set once, from the server's connection callback (on the strand). Handlers run on the
  // strand.
  void SetHandlers(Handlers handlers) { handlers_ = std::move(handlers); }

  // Queues a message (text: payload without the "4"). Any thread. False when the session is
  // closed or the queue overflowed (the session is then closed).
  bool SendMessage(std::string_view text);
  // Queues ready frames in one step, so that a binary packet's attachments are not
  // interleaved with other senders' frames. Any thread.
  bool SendFrames(const Frame* frames, std::size_t count);
  // Queues one frame of a broadcast. Any thread. WriteNow asks the caller to have
  // FlushBroadcast() run (the server batches those, off the broadcasting thread); a frame
  // that waits for the client's interval is flushed by the server's timer.
  enum class BroadcastStep { Queued, WriteNow, Dropped };
  BroadcastStep QueueBroadcast(const Frame& frame);
  void FlushBroadcast();
  // Closes after the queued frames are delivered. Any thread.
  void Close(std::string reason);
  bool IsClosed() const { return closed_.load(); }

  // Used by EngineServer, on the strand.
  void StartPolling(http_server::Reply reply);
  void StartWebSocket(Socket socket, http_server::ConnectionTicket ticket);
  void StartWebSocket(std::unique_ptr<http_server::TlsStream> tls, http_server::ConnectionTicket ticket);
  void OnPollRequest(http_server::HttpRequest req, http_server::Reply reply);
  void OnProbe(Socket socket, http_server::ConnectionTicket ticket);
  void OnProbe(std::unique_ptr<http_server::TlsStream> tls, http_server::ConnectionTicket ticket);
  bool IsWebSocket() const { return transport_ == Transport::WebSocket; }

 private:
  enum class Transport { Polling, WebSocket };
  enum class State { Open, Closing, Closed };
  struct WsConn;

  void Flush();
  void ReplyPoll(std::vector<Frame> frames, bool with_close);
  void BeginWebSocket(std::shared_ptr<WsConn> conn);
  void BeginProbe(std::shared_ptr<WsConn> conn);
  void DoWsRead(std::shared_ptr<WsConn> conn);
  void OnWsReadable(std::shared_ptr<WsConn> conn, boost::system::error_code ec);
  void OnWsTlsRead(std::shared_ptr<WsConn> conn, boost::system::error_code ec, std::size_t n);
  // Feeds bytes read from the client to its frame reader; false once the connection is no
  // longer the one to read from.
  bool OnWsBytes(const std::shared_ptr<WsConn>& conn, std::string_view in);
  // TLS: wakes the strand to write the queue (mu_ held); false when not over TLS.
  bool KickTlsLocked();
  void TlsFlush();
  void OnWsItem(const std::shared_ptr<WsConn>& conn, ws::Reader::Item& item);
  void OnProbeMessage(std::shared_ptr<WsConn> conn, std::string_view text, bool binary);
  void ProbeWrite(const std::shared_ptr<WsConn>& conn, std::shared_ptr<const std::string> data, bool pong);
  void EnableWsWrites();
  enum class WriteResult { Done, Blocked, Failed };
  WriteResult WriteQueuedLocked();
  void AfterWriteLocked(WriteResult r);
  void WaitWritable();
  void SendCloseNow(std::uint16_t code);
  void OnPacket(eio::Packet packet);
  void SchedulePing();
  void OnPingTimer(boost::beast::error_code ec);
  void DoClose(const std::string& reason, bool graceful);
  void Finish();
  void AbortProbe();
  void CloseWs();
  std::vector<Frame> TakeQueued();
  bool Enqueue(const Frame* frames, std::size_t count, bool bypass_limit);

  std::shared_ptr<EngineServer> server_;
  std::string id_;
  http_server::HttpRequest handshake_;
  Strand strand_;
  Handlers handlers_;

  // Guarded by mu_: the queue is fed, and over WebSocket written, from any thread.
  std::mutex mu_;
  std::deque<Frame> queue_;
  std::size_t queued_bytes_ = 0;
  std::size_t front_sent_ = 0;  // WebSocket: bytes of the front frame (header included) written
  bool flush_posted_ = false;
  int ws_fd_ = -1;              // the established WebSocket, while writes to it may go out
  bool ws_tls_ = false;         // the same over TLS: writes go out on the strand
  bool tls_kick_posted_ = false;
  bool ws_waiting_ = false;     // a wait for the socket to become writable is pending
  bool close_sent_ = false;     // our close frame went out: nothing may follow it
  bool broadcast_pending_ = false;  // a broadcast flush is due (batched or timed)
  std::chrono::steady_clock::time_point next_write_{};  // paces broadcast writes
  std::atomic<bool> closed_{false};

  // Strand only.
  Transport transport_ = Transport::Polling;
  State state_ = State::Open;
  http_server::Reply pending_get_;
  std::shared_ptr<WsConn> ws_;
  std::shared_ptr<WsConn> probe_;
  bool upgrading_ = false;
  bool awaiting_pong_ = false;
  boost::asio::steady_timer ping_timer_;
  boost::asio::steady_timer upgrade_timer_;
};

using EngineSocketPtr = std::shared_ptr<EngineSocket>;

class EngineServer : public std::enable_shared_from_this<EngineServer> {
 public:
  // Sessions' strands and timers run on `ex`.
  EngineServer(boost::asio::any_io_executor ex, EngineOptions options);

  // Called on the new session's strand before any of its packets are handled.
  void OnConnection(std::function<void(const EngineSocketPtr&)> fn) { on_connection_ = std::move(fn); }

  void HandleRequest(http_server::HttpRequest&& req, http_server::Reply reply);
  // Stream: boost::beast::tcp_stream or http_server::TlsStream.
  template <class Stream>
  void HandleUpgrade(Stream&& stream, http_server::HttpRequest&& req, http_server::ConnectionTicket ticket);
  http_server::Mount MakeMount(std::string prefix);

  const EngineOptions& Options() const { return options_; }
  boost::asio::any_io_executor Executor() const { return ex_; }
  std::size_t SessionCount();

  // Writes the sessions' queued broadcast frames on an I/O thread, now or at `due`.
  // `owners` keeps the sessions alive until then.
  void FlushSoon(std::shared_ptr<const std::vector<EngineSocketPtr>> owners, std::vector<EngineSocket*> sessions);
  void FlushAt(EngineSocketPtr session, std::chrono::steady_clock::time_point due);

  // For sessions.
  void Remove(const std::string& id);
  void Decorate(http_server::HttpResponse& res, const http_server::HttpRequest& req) const;
  http_server::HttpResponse ErrorResponse(const http_server::HttpRequest& req, int code) const;
  http_server::HttpResponse PlainResponse(const http_server::HttpRequest& req,
                                          boost::beast::http::status status) const;

 private:
  EngineSocketPtr Find(const std::string& id);
  EngineSocketPtr Create(const http_server::HttpRequest& req);

  void ArmFlushTimer();
  void RunDueFlushes();

  boost::asio::any_io_executor ex_;
  EngineOptions options_;
  std::function<void(const EngineSocketPtr&)> on_connection_;
  std::mutex mu_;
  std::unordered_map<std::string, EngineSocketPtr> sessions_;

  // Timed broadcast flushes: a min-heap by due time, served by one timer on its strand.
  struct Due {
    std::chrono::steady_clock::time_point at;
    EngineSocketPtr session;
    bool operator>(const Due& o) const { return at > o.at; }
  };
  std::mutex flush_mu_;
  std::vector<Due> due_;  // heap, guarded by flush_mu_
  bool timer_armed_ = false;
  std::chrono::steady_clock::time_point timer_at_{};
  boost::asio::strand<boost::asio::any_io_executor> flush_strand_;
  boost::asio::steady_timer flush_timer_;
};

}  // namespace socket_io
