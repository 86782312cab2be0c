#include "socket_io/socket_io.h"

namespace socket_io {
void StartSocketIO() {}
void Broadcast(std::string_view, std::string_view) {}
void SetWelcome(std::function<std::vector<std::pair<std::string, std::string>>()>) {}
}  // namespace socket_io
