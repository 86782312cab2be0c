// Engine.IO protocol 4 server: sessions over long-polling and WebSocket, the upgrade from
// one to the other, heartbeats and the bounded send queue of every session.
//
// Threads: requests arrive on any I/O thread and are posted to the session's strand; all
// session state (transport, held GET, WebSocket, timers) is touched only on that strand.
// Send() may be called from any thread: it appends to a mutex-guarded queue and posts one
// flush. Over WebSocket one write is in flight at a time; over polling the queue is drained
// into the held GET.
//
// Session states: open (polling, upgrading or websocket) -> closing (a polling session
// keeps its last packets and the close packet for the client's next GET, for a while) ->
// closed (removed from the table).
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "http_server/mount.h"
#include "socket_io/eio_codec.h"

namespace socket_io {

struct EngineOptions {
  std::chrono::milliseconds ping_interval{20000};
  std::chrono::milliseconds ping_timeout{60000};
  std::chrono::milliseconds upgrade_timeout{10000};
  std::size_t max_payload = 1000000;
  // Per-session send queue; a session that lets it overflow is closed.
  std::size_t max_queued_bytes = 8u << 20;
  std::size_t max_queued_packets = 8192;
  // Access-Control-Allow-Origin for polling; empty sends no CORS headers.
  std::string cors_origin;
};

// One frame ready for the wire: an Engine.IO text packet ("4...") or binary message bytes.
struct Frame {
  std::shared_ptr<const std::string> data;
  bool binary = false;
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
  using Ws = boost::beast::websocket::stream<boost::beast::tcp_stream>;

  EngineSocket(std::shared_ptr<EngineServer> server, std::string id, http_server::HttpRequest handshake);
  ~EngineSocket();

  const std::string& Id() const { return id_; }
  // The request that opened the session (headers and target; no body).
  const http_server::HttpRequest& Handshake() const { return handshake_; }
  Strand& GetStrand() { return strand_; }

  // Set once, from the server's connection callback (on the strand). Handlers run on the
  // strand.
  void SetHandlers(Handlers handlers) { handlers_ = std::move(handlers); }

  // Queues a message (text: payload without the "4"). Any thread. False when the session is
  // closed or the queue overflowed (the session is then closed).
  bool SendMessage(std::string_view text);
  // Queues ready frames in one step, so that a binary packet's attachments are not
  // interleaved with other senders' frames. Any thread.
  bool SendFrames(const Frame* frames, std::size_t count);
  // Closes after the queued frames are delivered. Any thread.
  void Close(std::string reason);
  bool IsClosed() const { return closed_.load(); }

  // Used by EngineServer, on the strand.
  void StartPolling(http_server::Reply reply);
  void StartWebSocket(std::shared_ptr<Ws> ws);
  void OnPollRequest(http_server::HttpRequest req, http_server::Reply reply);
  void OnProbe(std::shared_ptr<Ws> ws);
  bool IsWebSocket() const { return transport_ == Transport::WebSocket; }

 private:
  enum class Transport { Polling, WebSocket };
  enum class State { Open, Closing, Closed };
  struct WsConn;

  void Flush();
  void ReplyPoll(std::vector<Frame> frames, bool with_close);
  void DoWsRead(std::shared_ptr<WsConn> conn);
  void OnWsRead(std::shared_ptr<WsConn> conn, boost::beast::error_code ec);
  void OnProbeMessage(std::shared_ptr<WsConn> conn, std::string_view text, bool binary);
  void DoWsWrite();
  void OnWsWrite(boost::beast::error_code ec);
  void OnPacket(eio::Packet packet);
  void SchedulePing();
  void OnPingTimer(boost::beast::error_code ec);
  void DoClose(const std::string& reason, bool graceful);
  void Finish();
  void AbortProbe();
  std::vector<Frame> TakeQueued();
  bool Enqueue(const Frame* frames, std::size_t count, bool bypass_limit);

  std::shared_ptr<EngineServer> server_;
  std::string id_;
  http_server::HttpRequest handshake_;
  Strand strand_;
  Handlers handlers_;

  // Guarded by mu_: the queue is fed from any thread.
  std::mutex mu_;
  std::deque<Frame> queue_;
  std::size_t queued_bytes_ = 0;
  bool flush_posted_ = false;
  std::atomic<bool> closed_{false};

  // Strand only.
  Transport transport_ = Transport::Polling;
  State state_ = State::Open;
  http_server::Reply pending_get_;
  std::shared_ptr<WsConn> ws_;
  std::shared_ptr<WsConn> probe_;
  bool upgrading_ = false;
  bool writing_ = false;
  Frame in_flight_;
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
  void HandleUpgrade(boost::beast::tcp_stream&& stream, http_server::HttpRequest&& req);
  http_server::Mount MakeMount(std::string prefix);

  const EngineOptions& Options() const { return options_; }
  boost::asio::any_io_executor Executor() const { return ex_; }
  std::size_t SessionCount();

  // For sessions.
  void Remove(const std::string& id);
  void Decorate(http_server::HttpResponse& res, const http_server::HttpRequest& req) const;
  http_server::HttpResponse ErrorResponse(const http_server::HttpRequest& req, int code) const;
  http_server::HttpResponse PlainResponse(const http_server::HttpRequest& req,
                                          boost::beast::http::status status) const;

 private:
  EngineSocketPtr Find(const std::string& id);
  EngineSocketPtr Create(const http_server::HttpRequest& req);

  boost::asio::any_io_executor ex_;
  EngineOptions options_;
  std::function<void(const EngineSocketPtr&)> on_connection_;
  std::mutex mu_;
  std::unordered_map<std::string, EngineSocketPtr> sessions_;
};

}  // namespace socket_io
