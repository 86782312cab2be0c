// Base64 text of bytes, shared by HTTP basic credentials (server and client) and the
// Engine.IO polling transport.
#pragma once

#include <string>
#include <string_view>

namespace utils {

// Standard Base64 (RFC 4648, section 4) with padding.
std::string Base64Encode(std::string_view in);

}  // namespace utils
