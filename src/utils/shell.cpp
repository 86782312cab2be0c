/*
 * Wraps a value in single quotes, within which a POSIX shell takes every other character
 * literally.
 */
#include "utils/shell.h"

namespace utils {

std::string ShellQuote(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('\'');
  for (char c : value) {
    // Ends the quoted part, adds an escaped quote and opens a new part: it's becomes 'it'\''s'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

}  // namespace utils
