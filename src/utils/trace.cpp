#include "utils/trace.h"

#include <cstdio>
#include <string>

namespace utils {

void TraceOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void TraceLine(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  TraceOut(text);
}

}  // namespace utils
