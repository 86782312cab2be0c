#pragma once
#include <string>

namespace socket_io {
// 20 URL-safe characters from 15 bytes of the kernel's CSPRNG.
std::string GenerateId();
}  // namespace socket_io
