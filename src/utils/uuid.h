#pragma once
#include <string>

namespace utils {
// A random UUID of version 4 in canonical form: 36 characters, lower-case hexadecimal in
// groups of 8, 4, 4, 4 and 12 joined by hyphens. The bits come from the kernel's random
// source.
std::string NewUUIDv4();
}  // namespace utils
