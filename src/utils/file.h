#pragma once
#include <string>

namespace utils {
// Reads the whole file into *out; returns the error text ("read PATH: reason"), empty on
// success.
std::string ReadFile(const std::string& path, std::string* out);
}  // namespace utils
