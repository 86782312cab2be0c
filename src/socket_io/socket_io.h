// velmora's Socket.IO server, attached to the HTTP server at "/socket.io/" by its owner.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http_server/mount.h"
#include "http_server/security.h"

namespace socket_io {

// Sends one event (name, encoded JSON argument).
using EmitFn = std::function<void(std::string_view event, std::string_view arg_json)>;
// Called for each client right after it joins the root namespace, with a function that
// sends it one event. The bridge tracker installs one that sends the current bridge
// snapshot; it sends from inside the hook so that it can order the snapshot against its own
// broadcasts.
using WelcomeFn = std::function<void(const EmitFn& emit)>;
// Decides whether a client may join the root namespace, given the Authorization header of
// the request that opened its session ("" when absent) and the `auth` payload of its
// CONNECT packet ({} when none). Called on an I/O thread: it must answer from memory.
using AuthFn = std::function<bool(const std::string& authorization_header, const nlohmann::json& auth_payload)>;

// The server: its own I/O threads, the root namespace's handlers, and the mount its owner
// adds to the HTTP server. The HTTP server's threads reach it through that mount, so it
// must outlive them; its sessions hold WebSockets of the HTTP server's io_context, so its
// threads must be stopped (Stop) before that io_context goes.
class Service {
 public:
  // Without an authenticator every client is refused. Failed sign-ins count in `sign_in`
  // (which must outlive the service), with the API's other ways in.
  Service(AuthFn authenticator, http_server::SignInGuard& sign_in);
  // Stops (see Stop) when not stopped yet.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The mount at "/socket.io/", for http_server::AddMount.
  http_server::Mount MakeMount();

  // Sends the event with one argument, given as encoded JSON text, to every client of the
  // root namespace. Safe from any thread; encodes the packet once; never blocks on clients.
  void Broadcast(std::string_view event, std::string_view arg_json);

  void SetWelcome(WelcomeFn welcome);

  // Ends the I/O threads: no handler, timer or broadcast of a session runs after it. Once
  // the HTTP server's threads are joined, this is what lets that server go first.
  void Stop();

  struct State;  // the I/O threads, the server and its hooks

 private:
  std::unique_ptr<State> state_;
};

}  // namespace socket_io
