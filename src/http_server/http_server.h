// The HTTP server of the API.
#pragma once

namespace http_server {
// Builds and runs the server; returns only when it has failed to run.
void StartRoute();
}  // namespace http_server
