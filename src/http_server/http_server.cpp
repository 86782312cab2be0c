#include "http_server/http_server.h"

#include "http_server/mount.h"

namespace http_server {
void AddMount(Mount) {}
void StartRoute() {}
}  // namespace http_server
