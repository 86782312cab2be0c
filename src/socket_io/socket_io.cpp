// velmora's Socket.IO server: the Socket.IO protocol 5 / Engine.IO protocol 4 server of
// this directory (server.h over engine.h), mounted on the API's HTTP server at
// "/socket.io/", with the root namespace's handlers and access control.
//
// Threads: a small io_context of its own runs the sessions' strands and timers (WebSocket
// I/O stays on the HTTP server's threads, with completions bound to the strands). Handlers
// of a client run on its strand; Broadcast is called from the AMI message thread and
// queues the same encoded bytes to every client without waiting for any of them.
//
// Test-only overrides (environment): VELMORA_SIO_PING_INTERVAL_MS,
// VELMORA_SIO_PING_TIMEOUT_MS, VELMORA_SIO_CONNECT_TIMEOUT_MS, VELMORA_SIO_MAX_QUEUE_BYTES.
#include "socket_io/socket_io.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/field.hpp>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "configs/config.h"
#include "http_server/mount.h"
#include "http_server/security.h"
#include "logging/logging.h"
#include "socket_io/server.h"
#include "utils/metrics.h"

namespace socket_io {

namespace net = boost::asio;

namespace {

long EnvMillis(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  return (end && *end == '\0' && n > 0) ? n : fallback;
}

ServerOptions VelmoraOptions() {
  ServerOptions o;
  o.engine.ping_interval = std::chrono::milliseconds(EnvMillis("VELMORA_SIO_PING_INTERVAL_MS", 20000));
  o.engine.ping_timeout = std::chrono::milliseconds(EnvMillis("VELMORA_SIO_PING_TIMEOUT_MS", 60000));
  o.engine.max_queued_bytes = static_cast<std::size_t>(EnvMillis("VELMORA_SIO_MAX_QUEUE_BYTES", 8l << 20));
  o.engine.cors_origin = configs::Conf().allowOrigin;
  // "0" never holds a broadcast back: it then waits only for a fan-out pass under way.
  const char* wait = std::getenv("VELMORA_SIO_BROADCAST_MAX_WAIT_MS");
  o.engine.broadcast_max_wait = wait && std::string_view(wait) == "0"
                                    ? std::chrono::milliseconds(0)
                                    : std::chrono::milliseconds(EnvMillis("VELMORA_SIO_BROADCAST_MAX_WAIT_MS",
                                                                          kVelmoraBroadcastMaxWait.count()));
  // A session that has not signed in holds one of the few places such sessions have: it
  // goes after its ping time-out at the latest.
  o.connect_timeout = std::min(std::chrono::milliseconds(EnvMillis("VELMORA_SIO_CONNECT_TIMEOUT_MS", 45000)),
                               o.engine.ping_timeout);
  if (configs::Conf().sioMaxPending > 0) o.engine.max_pending = static_cast<std::size_t>(configs::Conf().sioMaxPending);
  if (configs::Conf().sioMaxPendingPerAddress > 0)
    o.engine.max_pending_per_address = static_cast<std::size_t>(configs::Conf().sioMaxPendingPerAddress);
  return o;
}

std::optional<Json> Authorize(const AuthFn& fn, http_server::SignInGuard& guard, const http_server::HttpRequest& request,
                              const Json& auth) {
  // The same attempt limit as the API's basic authentication, per source address.
  const std::string peer = http_server::Peer(request);
  if (guard.Blocked(peer)) return Json{{"message", "Too Many Requests"}};
  std::string header(request[boost::beast::http::field::authorization]);
  bool ok = false;
  if (fn) {
    try {
      ok = fn(header, nlohmann::json::parse(sio::Dump(auth)));
    } catch (const std::exception& e) {
      logging::NewLogger().Error(fmt::format("socket.io authorization failed: {}", e.what()));
    }
  }
  if (ok) return std::nullopt;
  std::string user;
  if (auth.is_object() && auth.contains("username") && auth["username"].is_string())
    user = auth["username"].get<std::string>();
  bool tried = !header.empty() || !user.empty() || (auth.is_object() && auth.contains("password"));
  if (user.empty()) user = http_server::BasicUser(header);
  if (tried) guard.Failed(peer, user, "/socket.io/");
  return Json{{"message", "Authorization Required"}};
}

void SendWelcome(const WelcomeFn& fn, const SocketPtr& s) {
  if (!fn) return;
  fn([&s](std::string_view event, std::string_view arg) { s->EmitRaw(event, arg); });
}

}  // namespace

// The hooks are read under `mu`: the welcome is installed after the server starts.
struct Service::State {
  net::io_context ioc;
  net::executor_work_guard<net::io_context::executor_type> guard = net::make_work_guard(ioc);
  std::vector<std::thread> threads;
  std::unique_ptr<Server> server;
  std::mutex mu;
  WelcomeFn welcome;
  AuthFn authenticator;
  http_server::SignInGuard* sign_in = nullptr;

  WelcomeFn Welcome() {
    std::lock_guard lock(mu);
    return welcome;
  }
};

namespace {

void RegisterRootHandlers(Namespace& root, Service::State* state) {
  root.OnAuthorize([auth = state->authenticator, sign_in = state->sign_in](const http_server::HttpRequest& request,
                                                                          const Json& payload) {
    return Authorize(auth, *sign_in, request, payload);
  });
  root.OnConnect([state](const SocketPtr& s) {
    utils::metrics::SocketIoJoined();
    s->SetContext("");
    SendWelcome(state->Welcome(), s);
  });
  root.OnEvent("chat", [](const SocketPtr& s, Json args, AckFn) {
    if (args.empty() || !args[0].is_string()) {
      logging::NewLogger().Info(fmt::format("meet error: {}", "chat: the message is not a string"));
      return;
    }
    const auto& msg = args[0].get_ref<const std::string&>();
    logging::NewLogger().Info(fmt::format("chat: {}", msg));
    s->Emit("reply", Json::array({"have " + msg}));
  });
  root.OnEvent("bye", [](const SocketPtr& s, Json, AckFn ack) {
    std::string last = s->Context();
    s->Emit("bye", Json::array({last}));
    // The acknowledgement is the handler's result: it must reach the client before the close.
    if (ack) ack(Json::array({last}));
    s->Disconnect(true);
  });
  root.OnError([](const SocketPtr&, const std::string& error) {
    logging::NewLogger().Info(fmt::format("meet error: {}", error));
  });
  root.OnDisconnect([](const SocketPtr&, const std::string& reason) {
    utils::metrics::SocketIoLeft(reason == "send queue full");
    logging::NewLogger().Info(fmt::format("closed {}", reason));
  });
}

}  // namespace

Service::Service(AuthFn authenticator, http_server::SignInGuard& sign_in) : state_(std::make_unique<State>()) {
  logging::NewLogger().Info("Start SocketIO");
  state_->authenticator = std::move(authenticator);
  state_->sign_in = &sign_in;
  unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  state_->server = std::make_unique<Server>(state_->ioc.get_executor(), VelmoraOptions());
  RegisterRootHandlers(state_->server->Of("/"), state_.get());
  for (unsigned i = 0; i < threads; ++i) state_->threads.emplace_back([ioc = &state_->ioc] { ioc->run(); });
}

Service::~Service() { Stop(); }

void Service::Stop() {
  state_->guard.reset();
  state_->ioc.stop();
  for (auto& t : state_->threads)
    if (t.joinable()) t.join();
}

http_server::Mount Service::MakeMount() { return state_->server->MakeMount("/socket.io/"); }

void Service::Broadcast(std::string_view event, std::string_view arg_json) {
  state_->server->Of("/").Broadcast(event, arg_json);
}

void Service::SetWelcome(WelcomeFn welcome) {
  std::lock_guard lock(state_->mu);
  state_->welcome = std::move(welcome);
}

}  // namespace socket_io
