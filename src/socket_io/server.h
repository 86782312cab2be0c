// Socket.IO protocol 5 over the Engine.IO server: namespaces with their handlers, the
// sockets of one client in each namespace it joined, events and acknowledgements in both
// directions (binary included), and broadcasts encoded once for every client.
//
// Threads: every handler of a client runs on its Engine.IO session's strand. Emit,
// Disconnect and Broadcast may be called from any thread. A client that sends a malformed
// packet, or packets for a namespace it has not joined, is disconnected.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "socket_io/engine.h"
#include "socket_io/sio_codec.h"

namespace socket_io {

using Json = sio::Json;
class Client;
class Namespace;

// A client's membership of one namespace.
class Socket : public std::enable_shared_from_this<Socket> {
 public:
  Socket(std::shared_ptr<Client> client, Namespace* nsp, std::string id, Json auth);

  const std::string& Id() const { return id_; }
  const std::string& Nsp() const;
  const Json& Auth() const { return auth_; }
  // The request that opened the Engine.IO session.
  const http_server::HttpRequest& Request() const;

  // Application data; read and written only from this socket's handlers.
  const std::string& Context() const { return context_; }
  void SetContext(std::string context) { context_ = std::move(context); }

  // Sends an event; `args` is an array (binary values allowed). With `ack`, the client's
  // acknowledgement is delivered to it on the socket's strand. Any thread.
  void Emit(std::string_view event, Json args = Json::array(), std::function<void(Json)> ack = nullptr);
  // Sends ["event", <arg_json>] with an argument that is already JSON text. Any thread.
  void EmitRaw(std::string_view event, std::string_view arg_json);
  // Leaves the namespace (the client is told); with close_connection also closes the
  // Engine.IO session after what is queued has been delivered. Any thread.
  void Disconnect(bool close_connection);
  bool Connected() const { return connected_.load(); }

  // Used by Client.
  void SendPacket(const sio::Packet& packet);
  void OnAck(uint64_t id, Json args);
  std::shared_ptr<Client> GetClient() const { return client_; }
  void MarkDisconnected() { connected_ = false; }

 private:
  std::shared_ptr<Client> client_;
  Namespace* nsp_;
  std::string id_;
  Json auth_;
  std::string context_;
  std::atomic<bool> connected_{true};
  std::mutex mu_;
  uint64_t next_ack_ = 0;
  std::unordered_map<uint64_t, std::function<void(Json)>> acks_;
};

using SocketPtr = std::shared_ptr<Socket>;
// Sends the acknowledgement (an array of arguments); call at most once.
using AckFn = std::function<void(Json args)>;

class Namespace {
 public:
  using AuthorizeFn = std::function<std::optional<Json>(const http_server::HttpRequest& request, const Json& auth)>;
  using ConnectFn = std::function<void(const SocketPtr&)>;
  using EventFn = std::function<void(const SocketPtr&, Json args, AckFn ack)>;
  using TextFn = std::function<void(const SocketPtr&, const std::string&)>;

  explicit Namespace(std::string name) : name_(std::move(name)) {}
  const std::string& Name() const { return name_; }

  // Handlers are set before the server is reachable. `authorize` returns the connect-error
  // data (for example {"message":"..."}) to refuse a client, nullopt to admit it.
  void OnAuthorize(AuthorizeFn fn) { authorize_ = std::move(fn); }
  void OnConnect(ConnectFn fn) { on_connect_ = std::move(fn); }
  void OnEvent(std::string event, EventFn fn) { events_[std::move(event)] = std::move(fn); }
  void OnError(TextFn fn) { on_error_ = std::move(fn); }
  void OnDisconnect(TextFn fn) { on_disconnect_ = std::move(fn); }

  // Sends ["event", <arg_json>] to every socket of the namespace: the packet is encoded
  // once and the same bytes are queued to each client. Any thread.
  void Broadcast(std::string_view event, std::string_view arg_json);
  std::size_t Size();

  // Used by Client.
  std::optional<Json> Authorize(const http_server::HttpRequest& request, const Json& auth) const;
  void Join(const SocketPtr& socket);
  void Leave(const SocketPtr& socket, const std::string& reason);
  void Dispatch(const SocketPtr& socket, Json args, AckFn ack) const;
  void Error(const SocketPtr& socket, const std::string& error) const;

 private:
  std::string name_;
  AuthorizeFn authorize_;
  ConnectFn on_connect_;
  std::map<std::string, EventFn, std::less<>> events_;
  TextFn on_error_;
  TextFn on_disconnect_;
  void RebuildTargetsLocked();

  std::mutex mu_;
  std::unordered_map<Socket*, std::weak_ptr<Socket>> sockets_;
  // The sessions of the joined sockets, rebuilt on every join and leave, so that a
  // broadcast walks one flat array instead of the map and the sockets.
  std::shared_ptr<const std::vector<EngineSocketPtr>> targets_ = std::make_shared<std::vector<EngineSocketPtr>>();
};

struct ServerOptions {
  EngineOptions engine;
  // A client that joins no namespace within this time is disconnected.
  std::chrono::milliseconds connect_timeout{45000};
  // Binary packets: attachments per packet, and their bytes together. A connection
  // reassembles one packet at a time, so this is also all it can make the server hold; a
  // binary packet for a namespace the client has not joined is refused at its header, so a
  // client that has joined none holds nothing.
  sio::DecoderLimits attachments;
};

class Server {
 public:
  Server(boost::asio::any_io_executor ex, ServerOptions options);

  // Creates or returns a namespace; call before the server is reachable.
  Namespace& Of(const std::string& name);
  Namespace* Find(std::string_view name) const;

  EngineServer& Engine() { return *engine_; }
  http_server::Mount MakeMount(std::string prefix = "/socket.io/") { return engine_->MakeMount(std::move(prefix)); }
  const ServerOptions& Options() const { return options_; }

 private:
  void OnConnection(const EngineSocketPtr& conn);

  ServerOptions options_;
  std::shared_ptr<EngineServer> engine_;
  std::map<std::string, std::unique_ptr<Namespace>, std::less<>> namespaces_;
};

// One Engine.IO session seen by the Socket.IO layer; strand only, except Send.
class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(Server* server, EngineSocketPtr conn);
  void Start();
  bool Send(const sio::Packet& packet);
  void Leave(const SocketPtr& socket, bool close_connection);
  EngineSocket& Conn() { return *conn_; }
  const EngineSocketPtr& ConnPtr() const { return conn_; }

 private:
  void OnMessage(std::string_view data, bool binary);
  void OnPacket(sio::Packet packet);
  void OnConnect(sio::Packet packet);
  void OnClose(const std::string& reason);
  void Fail(const std::string& error);

  Server* server_;
  EngineSocketPtr conn_;
  sio::Decoder decoder_;
  std::map<std::string, SocketPtr, std::less<>> sockets_;
  bool joined_any_ = false;
  bool failed_ = false;
  boost::asio::steady_timer connect_timer_;
};

}  // namespace socket_io
