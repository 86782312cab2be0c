/*
 * Connects Engine.IO sessions to the handlers of Socket.IO namespaces. A new session gets a
 * Client, which feeds incoming messages to its decoder and routes finished packets: a connect
 * request creates a Socket and joins it to a Namespace, while events and acknowledgements go to
 * the Socket already joined. Outgoing packets are encoded here and handed to the session as
 * frames. Client and Socket hold strong references to each other until a leave or the session's
 * close removes the Socket from the client's map; a Namespace keeps weak references. Client state
 * belongs to the session's strand, whereas the acknowledgement table and the namespace's member
 * list have mutexes because other threads reach them.
 */
#include "socket_io/server.h"

#include <boost/asio/post.hpp>

#include "socket_io/random_id.h"

namespace socket_io {

namespace net = boost::asio;

namespace {

Json ConnectError(const char* message) { return Json{{"message", message}}; }

}  // namespace

// ---------------------------------------------------------------------------------------
// Socket

Socket::Socket(std::shared_ptr<Client> client, Namespace* nsp, std::string id, Json auth)
    : client_(std::move(client)), nsp_(nsp), id_(std::move(id)), auth_(std::move(auth)) {}

const std::string& Socket::Nsp() const { return nsp_->Name(); }

const http_server::HttpRequest& Socket::Request() const { return client_->Conn().Handshake(); }

void Socket::Emit(std::string_view event, Json args, std::function<void(Json)> ack) {
  if (!connected_) return;
  sio::Packet p;
  p.type = sio::PacketType::Event;
  p.nsp = Nsp();
  // The event name comes first and an array is spread after it: "bye" with ["x"] becomes
  // ["bye","x"]. To send an array as a single argument, wrap it: [[1,2]] becomes ["e",[1,2]].
  Json data = Json::array({std::string(event)});
  if (args.is_array()) {
    for (auto& a : args) data.push_back(std::move(a));
  } else {
    data.push_back(std::move(args));
  }
  p.data = std::move(data);
  // Registered before the packet is sent, so that a quick answer on another thread finds its
  // entry. Ids count up from 0 for each socket.
  if (ack) {
    std::lock_guard lock(mu_);
    p.id = next_ack_++;
    acks_.emplace(*p.id, std::move(ack));
  }
  client_->Send(p);
}

void Socket::EmitRaw(std::string_view event, std::string_view arg_json) {
  if (!connected_) return;
  // The leading "4" is Engine.IO's message type; the Socket.IO packet follows it. The false marks
  // a text frame.
  Frame frame{std::make_shared<const std::string>("4" + sio::EncodeEventRaw(Nsp(), event, arg_json)), false};
  client_->Conn().SendFrames(&frame, 1);
}

void Socket::SendPacket(const sio::Packet& packet) { client_->Send(packet); }

void Socket::OnAck(uint64_t id, Json args) {
  std::function<void(Json)> fn;
  {
    std::lock_guard lock(mu_);
    auto it = acks_.find(id);
    if (it == acks_.end()) return;  // unknown or already answered: nothing to do
    // The callback is moved out and its entry erased under the lock, then called without it: a
    // repeated answer finds nothing, and the callback can itself call Emit with an
    // acknowledgement, which takes the same mutex.
    fn = std::move(it->second);
    acks_.erase(it);
  }
  fn(std::move(args));
}

// Posted because the client's map of sockets belongs to the strand. Even when called from a
// handler it returns before the leave happens, and the captured pointer keeps the socket alive
// until then.
void Socket::Disconnect(bool close_connection) {
  auto self = shared_from_this();
  net::post(client_->Conn().GetStrand(), [self, close_connection] { self->client_->Leave(self, close_connection); });
}

// ---------------------------------------------------------------------------------------
// Namespace

void Namespace::Broadcast(std::string_view event, std::string_view arg_json) {
  Frame frame{std::make_shared<const std::string>("4" + sio::EncodeEventRaw(name_, event, arg_json)), false};
  std::shared_ptr<const std::vector<EngineSocketPtr>> targets;
  {
    std::lock_guard lock(mu_);
    // Copies just the pointer. Joins and leaves install a new vector and leave this one unchanged,
    // so the loop below needs no lock; a session that leaves meanwhile is still visited.
    targets = targets_;
  }
  // Queue everywhere first, in this thread, so that every client sees broadcasts in the
  // order they were made; the writes then happen on the I/O threads.
  std::vector<EngineSocketPtr> pass;
  for (const auto& conn : *targets) {
    if (conn->QueueBroadcast(frame) == EngineSocket::BroadcastStep::NeedsPass) pass.push_back(conn);
  }
  if (!pass.empty()) pass.front()->Server().FlushInPass(std::move(pass));
}

// The caller holds mu_. Builds a fresh vector, since a broadcast may still be walking the old one.
void Namespace::RebuildTargetsLocked() {
  auto targets = std::make_shared<std::vector<EngineSocketPtr>>();
  targets->reserve(sockets_.size());
  for (auto& [_, weak] : sockets_)
    if (auto s = weak.lock()) targets->push_back(s->GetClient()->ConnPtr());
  targets_ = std::move(targets);
}

std::size_t Namespace::Size() {
  std::lock_guard lock(mu_);
  return sockets_.size();
}

std::optional<Json> Namespace::Authorize(const http_server::HttpRequest& request, const Json& auth) const {
  if (!authorize_) return std::nullopt;
  return authorize_(request, auth);
}

void Namespace::Join(const SocketPtr& socket) {
  {
    std::lock_guard lock(mu_);
    sockets_[socket.get()] = socket;
    RebuildTargetsLocked();
  }
  // Called without the lock, so the handler may use Broadcast or Size. The socket is already a
  // target by now and receives such a broadcast too.
  if (on_connect_) on_connect_(socket);
}

void Namespace::Leave(const SocketPtr& socket, const std::string& reason) {
  {
    std::lock_guard lock(mu_);
    if (sockets_.erase(socket.get())) RebuildTargetsLocked();
  }
  if (on_disconnect_) on_disconnect_(socket, reason);
}

// Splits ["chat","hi"] into the event "chat" and the arguments ["hi"]. A name that is not a string
// is matched by its JSON text, so 7 looks up "7". An event with no handler is dropped and its
// acknowledgement is not sent.
void Namespace::Dispatch(const SocketPtr& socket, Json args, AckFn ack) const {
  if (args.empty()) return;
  std::string event = args[0].is_string() ? args[0].get<std::string>() : args[0].dump();
  auto it = events_.find(event);
  if (it == events_.end()) return;
  args.erase(args.begin());
  it->second(socket, std::move(args), std::move(ack));
}

void Namespace::Error(const SocketPtr& socket, const std::string& error) const {
  if (on_error_) on_error_(socket, error);
}

// ---------------------------------------------------------------------------------------
// Server

Server::Server(net::any_io_executor ex, ServerOptions options)
    : options_(std::move(options)), engine_(std::make_shared<EngineServer>(std::move(ex), options_.engine)) {
  engine_->OnConnection([this](const EngineSocketPtr& conn) { OnConnection(conn); });
}

Namespace& Server::Of(const std::string& name) {
  // The map has no lock, so new names may be added only before clients arrive; later calls must
  // name an existing namespace. Sockets keep raw pointers to the namespaces, which stay valid
  // because entries are not removed.
  auto& slot = namespaces_[name];
  if (!slot) slot = std::make_unique<Namespace>(name);
  return *slot;
}

Namespace* Server::Find(std::string_view name) const {
  auto it = namespaces_.find(name);
  return it == namespaces_.end() ? nullptr : it->second.get();
}

void Server::OnConnection(const EngineSocketPtr& conn) { std::make_shared<Client>(this, conn)->Start(); }

// ---------------------------------------------------------------------------------------
// Client

Client::Client(Server* server, EngineSocketPtr conn)
    : server_(server),
      conn_(std::move(conn)),
      decoder_(server->Options().attachments),
      connect_timer_(conn_->GetStrand()) {}

// The handlers and the timer capture a shared pointer, which keeps the client alive once
// OnConnection has returned.
void Client::Start() {
  auto self = shared_from_this();
  conn_->SetHandlers({[self](std::string_view data, bool binary) { self->OnMessage(data, binary); },
                      [self](const std::string& reason) { self->OnClose(reason); }});
  connect_timer_.expires_after(server_->Options().connect_timeout);
  connect_timer_.async_wait([self](boost::system::error_code ec) {
    // Cancelling cannot stop a wait that has already completed and is queued with no error, hence
    // the check of joined_any_ as well.
    if (!ec && !self->joined_any_) self->conn_->Close("connect timeout");
  });
}

bool Client::Send(const sio::Packet& packet) {
  auto encoded = sio::Encode(packet);
  std::vector<Frame> frames;
  frames.reserve(1 + encoded.attachments.size());
  frames.push_back(Frame{std::make_shared<const std::string>("4" + encoded.text), false});
  // Attachments must directly follow their text, so all frames go in one call: two attachments
  // make three frames.
  for (auto& a : encoded.attachments) frames.push_back(Frame{std::make_shared<const std::string>(std::move(a)), true});
  return conn_->SendFrames(frames.data(), frames.size());
}

void Client::OnMessage(std::string_view data, bool binary) {
  if (failed_ || conn_->IsClosed()) return;
  sio::Packet packet;
  std::string err;
  auto status = binary ? decoder_.FeedBinary(data, &packet, &err) : decoder_.FeedText(data, &packet, &err);
  if (status == sio::Decoder::Status::Error) return Fail(err);
  if (status == sio::Decoder::Status::Ready) return OnPacket(std::move(packet));
  // Attachments are held only for a namespace the client is in: refused now, not once the
  // last of them has arrived.
  if (!binary && !sockets_.count(decoder_.PendingNsp()))
    return Fail("invalid state: packet for a namespace not joined");
}

void Client::OnPacket(sio::Packet packet) {
  if (packet.type == sio::PacketType::Connect) {
    if (sockets_.count(packet.nsp)) return;  // already joined
    return OnConnect(std::move(packet));
  }
  auto it = sockets_.find(packet.nsp);
  if (it == sockets_.end() || packet.type == sio::PacketType::ConnectError)
    return Fail("invalid state: packet for a namespace not joined");
  // A copy, because the Disconnect case erases the map entry and the handlers still need the
  // socket. Find cannot return null below: names enter sockets_ only after OnConnect has found
  // their namespace.
  SocketPtr socket = it->second;
  switch (packet.type) {
    case sio::PacketType::Disconnect:
      sockets_.erase(it);
      socket->MarkDisconnected();
      return server_->Find(packet.nsp)->Leave(socket, "client namespace disconnect");
    case sio::PacketType::Event:
    case sio::PacketType::BinaryEvent: {
      AckFn ack;
      // Without an id the handler gets an empty function and must test it before calling. The weak
      // pointer lets a handler keep the function without keeping the socket alive, and copies
      // share the flag, so one answer at most is sent.
      if (packet.id) {
        std::weak_ptr<Socket> weak = socket;
        auto id = *packet.id;
        auto once = std::make_shared<std::atomic<bool>>(false);
        ack = [weak, id, once](Json args) {
          auto s = weak.lock();
          if (!s || once->exchange(true)) return;
          sio::Packet p;
          p.type = sio::PacketType::Ack;
          p.nsp = s->Nsp();
          p.id = id;
          p.data = args.is_array() ? std::move(args) : Json::array({std::move(args)});
          s->SendPacket(p);
        };
      }
      return server_->Find(packet.nsp)->Dispatch(socket, std::move(*packet.data), std::move(ack));
    }
    case sio::PacketType::Ack:
    case sio::PacketType::BinaryAck:
      if (packet.id) socket->OnAck(*packet.id, std::move(*packet.data));
      return;
    default:
      return;
  }
}

// A refusal leaves the session open and the connect timer running, so the client can try again
// until the time-out.
void Client::OnConnect(sio::Packet packet) {
  auto* nsp = server_->Find(packet.nsp);
  sio::Packet reply;
  reply.nsp = packet.nsp;
  if (!nsp) {
    reply.type = sio::PacketType::ConnectError;
    reply.data = ConnectError("Invalid namespace");
    Send(reply);
    return;
  }
  Json auth = packet.data ? std::move(*packet.data) : Json::object();
  if (auto refused = nsp->Authorize(conn_->Handshake(), auth)) {
    reply.type = sio::PacketType::ConnectError;
    reply.data = std::move(*refused);
    Send(reply);
    return;
  }
  auto socket = std::make_shared<Socket>(shared_from_this(), nsp, GenerateId(), std::move(auth));
  sockets_.emplace(packet.nsp, socket);
  joined_any_ = true;
  connect_timer_.cancel();
  conn_->Server().SignedIn(*conn_);
  reply.type = sio::PacketType::Connect;
  reply.data = Json{{"sid", socket->Id()}};
  // Sent before Join, so that the client learns its sid ahead of events from the connect handler
  // or a broadcast.
  Send(reply);
  nsp->Join(socket);
}

void Client::Leave(const SocketPtr& socket, bool close_connection) {
  auto it = sockets_.find(socket->Nsp());
  // This runs later than the Disconnect call, and the client may have left and rejoined by then;
  // comparing pointers spares the new socket under the same name. A second Disconnect finds no
  // match either.
  if (it != sockets_.end() && it->second == socket) {
    sio::Packet p;
    p.type = sio::PacketType::Disconnect;
    p.nsp = socket->Nsp();
    Send(p);
    sockets_.erase(it);
    socket->MarkDisconnected();
    server_->Find(socket->Nsp())->Leave(socket, "server namespace disconnect");
  }
  if (close_connection) conn_->Close("server namespace disconnect");
}

void Client::OnClose(const std::string& reason) {
  connect_timer_.cancel();
  // Emptied before the handlers run, so a Leave posted earlier finds no entry and the disconnect
  // handler is not called twice for a socket.
  auto sockets = std::move(sockets_);
  sockets_.clear();
  for (auto& [name, socket] : sockets) {
    socket->MarkDisconnected();
    server_->Find(name)->Leave(socket, reason);
  }
}

void Client::Fail(const std::string& error) {
  // Error handlers run while the sockets are still joined. One may call Disconnect, since that is
  // posted and does not change the map during this loop.
  for (auto& [name, socket] : sockets_) server_->Find(name)->Error(socket, error);
  conn_->Close("parse error");
  // Later packets of the same request are not looked at.
  decoder_ = sio::Decoder(server_->Options().attachments);
  failed_ = true;
}

}  // namespace socket_io
