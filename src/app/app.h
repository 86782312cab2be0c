#pragma once

#include <string>

namespace http_server {
class Engine;
}

namespace app {
// The start-up sequence: database, Redis, Socket.IO, message bundle, HTTP server, then the
// AMI session when the integration settings enable a CRM integration.
void StartApp();

// The version string shown by /pbx/status and /metrics; set once by the entry.
void SetVersion(const std::string& version);
// The CRM api type read at start, shown by /pbx/status.
void SetApiType(const std::string& api_type);

// /healthz (open), /pbx/status and /metrics (behind the API's accounts, which must be
// loaded before) and the HTTP request counters. Called by the route registrar.
void AddHealthRoutes(http_server::Engine& engine);
// Once the API listens: readiness to systemd, and the watchdog that proves the I/O loop runs.
void OnListening(http_server::Engine& engine);
}  // namespace app
