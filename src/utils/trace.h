#pragma once
#include <string_view>

namespace utils {
// Writes one trace text to standard output, bypassing the logger, in a single write so
// that lines of concurrent writers never interleave, and flushes it at once.
void TraceOut(std::string_view text);
// TraceOut of the text followed by a line end.
void TraceLine(std::string_view line);
}  // namespace utils
