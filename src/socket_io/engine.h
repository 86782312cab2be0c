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
// Broadcasts are written in fan-out passes: the broadcasting thread only queues, and one pass
// on the I/O threads writes every client that has something queued, everything it has in
// one write. A broadcast that finds no pass running and none lately goes out at once; one
// that comes while a pass runs, or soon after one, waits for the next pass, which starts a
// short rest after the last one ended (a multiple of the time that pass took, bounded). So a
// quiet server delivers at once, and a busy one gathers several events into each write, in
// proportion to what its writes cost.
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

// The longest velmora lets a broadcast wait to be gathered with later ones. Reached only
// when fan-out passes take long (many clients, a loaded machine); the front-desk panels'
// people see changes at once either way.
inline constexpr std::chrono::milliseconds kVelmoraBroadcastMaxWait{25};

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
  // Between two fan-out passes the writer rests `broadcast_rest_factor` times as long as the
  // last pass took, at most `broadcast_max_wait`; broadcasts of that time wait and go out
  // together. Most system calls of a fan-out are these writes, so the rest caps the share of
  // the I/O threads a fan-out takes while costing a quiet server no latency. A zero maximum
  // never rests: broadcasts then gather only while a pass is running.
  std::chrono::milliseconds broadcast_max_wait{0};
  unsigned broadcast_rest_factor = 10;
  // Sessions that have not signed in (see EngineServer::SignedIn), in all and per source
  // address; a handshake beyond either is answered 503. 0: no bound.
  std::size_t max_pending = 256;
  std::size_t max_pending_per_address = 64;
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
  // Queues one frame of a broadcast. Any thread. NeedsPass asks the caller to hand the
  // session to EngineServer::FlushInPass(); a session already waiting for a pass, or for its
  // socket to become writable, takes the frame along.
  enum class BroadcastStep { Queued, NeedsPass, Dropped };
  BroadcastStep QueueBroadcast(const Frame& frame);
  // Writes what is queued, if the socket is idle. Run by a fan-out pass.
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
  // The source address of the handshake.
  const std::string& Peer() const { return peer_; }

 private:
  friend class EngineServer;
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
  std::string peer_;
  bool pending_ = true;  // not signed in yet; guarded by the server's mu_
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
  bool broadcast_pending_ = false;  // the session waits for a fan-out pass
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

  // Hands sessions with queued broadcast frames to the fan-out: the running pass, if it has
  // not reached them yet, or the next one. Any thread.
  void FlushInPass(std::vector<EngineSocketPtr> sessions);

  // The session has signed in: it no longer counts against the bounds on sessions that
  // have not. Any thread.
  void SignedIn(EngineSocket& session);
  // Sessions that have not signed in.
  std::size_t PendingCount();

  // For sessions.
  void Remove(const std::string& id);
  void Decorate(http_server::HttpResponse& res, const http_server::HttpRequest& req) const;
  http_server::HttpResponse ErrorResponse(const http_server::HttpRequest& req, int code) const;
  http_server::HttpResponse PlainResponse(const http_server::HttpRequest& req,
                                          boost::beast::http::status status) const;

 private:
  EngineSocketPtr Find(const std::string& id);
  // Holds a place for a session not signed in from `peer`; false when the bounds are met.
  bool Reserve(const std::string& peer);
  void ReleaseLocked(const std::string& peer);
  // Makes a session in a place Reserve held.
  EngineSocketPtr Create(const http_server::HttpRequest& req, const std::string& peer);

  void StartPassLocked();
  void PassDone();
  void ArmPassTimer(std::chrono::steady_clock::time_point at);

  boost::asio::any_io_executor ex_;
  EngineOptions options_;
  std::function<void(const EngineSocketPtr&)> on_connection_;
  std::mutex mu_;
  std::unordered_map<std::string, EngineSocketPtr> sessions_;
  std::size_t pending_ = 0;
  std::unordered_map<std::string, std::size_t> pending_by_peer_;

  // Fan-out passes, guarded by pass_mu_: the sessions waiting for the next pass, whether a
  // pass is running or its start is timed, and when the rest after the last one ends.
  std::mutex pass_mu_;
  std::vector<EngineSocketPtr> waiting_;
  bool pass_running_ = false;
  bool pass_timed_ = false;
  std::chrono::steady_clock::time_point pass_started_{};
  std::chrono::steady_clock::time_point rest_until_{};
  boost::asio::strand<boost::asio::any_io_executor> pass_strand_;
  boost::asio::steady_timer pass_timer_;
};

}  // namespace socket_io
