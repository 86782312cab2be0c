#pragma once
#include <string>
#include <string_view>

namespace utils {
// Quotes a value as one POSIX shell word: the shell passes it on unchanged and runs
// nothing inside it, whatever bytes it holds.
std::string ShellQuote(std::string_view value);
}  // namespace utils
