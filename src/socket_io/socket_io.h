// The process-wide Socket.IO server, attached to the HTTP server at "/socket.io/".
#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace socket_io {

void StartSocketIO();

// Sends the event with one argument, given as encoded JSON text, to every client of the
// root namespace. Safe from any thread; encodes the packet once; never blocks on clients.
void Broadcast(std::string_view event, std::string_view arg_json);

// Called for each client right after it joins the root namespace, with a function that
// sends it one event (name, encoded JSON argument). The bridge tracker installs one that
// sends the current bridge snapshot; it sends from inside the hook so that it can order the
// snapshot against its own broadcasts.
using EmitFn = std::function<void(std::string_view event, std::string_view arg_json)>;
void SetWelcome(std::function<void(const EmitFn& emit)> welcome);

// Decides whether a client may join the root namespace, given the Authorization header of
// the request that opened its session ("" when absent) and the `auth` payload of its
// CONNECT packet ({} when none). Called on an I/O thread: it must answer from memory.
// Until one is set, every client is refused.
void SetAuthenticator(
    std::function<bool(const std::string& authorization_header, const nlohmann::json& auth_payload)> authenticator);

}  // namespace socket_io
