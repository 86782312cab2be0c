// The front-desk panel: a page served by the API's own HTTP server that shows a hotel's
// rooms and calls live. Its page, script and styles and the Socket.IO browser client are
// built into the program; the page reads its first picture from GET /pbx/panel/state and
// follows the Socket.IO stream afterwards.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "ami/event.h"
#include "http_server/engine.h"
#include "http_server/mount.h"

namespace panel {

// GET "/" (to the panel), the panel's files under "/panel/", and GET "/pbx/panel/state"
// behind `api_gate` (the API accounts' basic authentication). `live` (set by its owner,
// read at each request) says whether an AMI session feeds the Redis mirror, and so the
// live part of the panel.
void AddRouter(http_server::Engine& engine, std::shared_ptr<const std::atomic<bool>> live, http_server::Gate api_gate);

// Serves the Socket.IO browser client at "/socket.io/socket.io.js". Registered before the
// Socket.IO server's own mount, which would otherwise take every path under "/socket.io/".
http_server::Mount ClientMount();

// Keeps the last wake-up result of each room for the panel (the PMS's copy is handed
// over once and then gone): the Redis write a "WakeUpStatus" user event calls for, built
// from the event at once (an empty function for any other event), and that write run now.
std::function<void()> WakeupResultWrite(const ami::Event& event);
void RecordWakeupResult(ami::Event& event);

// The state answer for one hotel ("" = the first one), or an error text; `live` as above.
std::string State(const std::string& hotel_id, bool live, nlohmann::ordered_json* out);

}  // namespace panel
