#pragma once
namespace app {
// The start-up sequence: database, Redis, Socket.IO, message bundle, HTTP server, then the
// AMI session when the integration settings enable a CRM integration.
void StartApp();
}  // namespace app
