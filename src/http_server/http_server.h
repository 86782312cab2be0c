// The HTTP server of the API: one engine per process, built and run by StartRoute.
#pragma once

#include <functional>

#include "http_server/engine.h"

namespace http_server {

// Debug mode (the default) prints the route table at start and one line per request to
// standard output; release mode prints neither. Set before StartRoute.
void SetReleaseMode(bool release);
bool IsReleaseMode();

// Registers the API's accounts and routes on the engine. The API library sets it (it
// depends on this one, not the other way round); StartRoute calls it once the
// engine-wide middleware is installed.
using RouteRegistrar = std::function<void(Engine& engine)>;
void SetRouteRegistrar(RouteRegistrar registrar);

// Called once the server listens, before it serves (readiness to a service manager).
void SetOnListening(std::function<void(Engine& engine)> hook);

// Builds the engine (gzip, then recovery, then the registrar's routes and the mounts),
// logs "http addr: host:port" and serves on webhost:webport of the server configuration.
// Returns only when the server failed to run: the error is logged and SIGINT raised.
void StartRoute();

}  // namespace http_server
