/*
 * Copies JSON text byte by byte, swapping three characters for six-character escapes; multi-byte
 * UTF-8 passes through unchanged.
 */
#include "utils/json_text.h"

namespace utils {

std::string JsonHtmlEscape(std::string_view json) {
  std::string out;
  out.reserve(json.size() + 16);
  for (char c : json) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace utils
