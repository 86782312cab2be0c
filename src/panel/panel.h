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

#include "ami/extension_state.h"
#include "api/admin/charpmslink/wakeup_results.h"
#include "http_server/engine.h"
#include "http_server/mount.h"
#include "storage/mysql/mysql.h"

namespace panel {

// What the panel reads: the rooms and wake-up calls in the PBX's database, the extension
// mirror, and the last wake-up result of each room from the wake-up results' owner. The
// panel writes none of them. All must outlive the routes.
struct Sources {
  mysql::Engine& db;
  ami::ExtensionMirror& mirror;
  charpmslink::WakeupResults& wakeup_results;
};

// GET "/" (to the panel), the panel's files under "/panel/", and GET "/pbx/panel/state"
// behind `api_gate` (the API accounts' basic authentication). `live` (set by its owner,
// read at each request) says whether an AMI session feeds the Redis mirror, and so the
// live part of the panel.
void AddRouter(http_server::Engine& engine, const Sources& sources, std::shared_ptr<const std::atomic<bool>> live,
               http_server::Gate api_gate);

// Serves the Socket.IO browser client at "/socket.io/socket.io.js". Registered before the
// Socket.IO server's own mount, which would otherwise take every path under "/socket.io/".
http_server::Mount ClientMount();

// The state answer for one hotel ("" = the first one), or an error text; `live` as above.
std::string State(const Sources& sources, const std::string& hotel_id, bool live, nlohmann::ordered_json* out);

}  // namespace panel
