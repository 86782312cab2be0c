/*
 * Writes an event's headers as text in two forms, a JSON object and a one-line map. For JSON,
 * every name and value passes through the string writer, which copies plain runs whole, escapes
 * special ASCII and has each sequence of high bytes checked as UTF-8 before copying it. The map
 * form skips that writer and puts the bytes in raw.
 */
#include "ami/model/record.h"

#include <array>
#include <cstdint>

namespace ami::model {
namespace {

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when it is not one
// (overlong forms, surrogates and code points above U+10FFFF included).
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t n;
  // These bounds apply to the second byte only; later bytes take the full 0x80 to 0xBF. For E0 80
  // 80, lo becomes 0xA0, so the overlong form is refused.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must precede the reads below: a sequence cut off by the end of the text counts as malformed.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Bytes that cannot be copied as they are; runs of the others are appended in one go.
  static constexpr auto kSpecial = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = true;
    // High bytes stop the run to be validated; well-formed ones are still copied unchanged.
    for (int c = 0x80; c < 0x100; ++c) t[c] = true;
    t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = true;
    return t;
  }();
  out.push_back('"');
  std::size_t i = 0;
  while (i < value.size()) {
    std::size_t run = i;
    while (run < value.size() && !kSpecial[static_cast<unsigned char>(value[run])]) ++run;
    out.append(value.data() + i, run - i);
    i = run;
    if (i == value.size()) break;
    const unsigned char c = static_cast<unsigned char>(value[i]);
    if (c >= 0x80) {
      const std::size_t n = Utf8SequenceLength(value, i);
      if (n == 0) {
        out += "\\ufffd";
        ++i;
      } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(value[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(value[i + 2]) & 0xFE) == 0xA8) {
        // Line and paragraph separators end a statement in JavaScript source.
        out += (value[i + 2] == '\xA8') ? "\\u2028" : "\\u2029";
        i += 3;
      } else {
        out.append(value.data() + i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    ++i;
  }
  out.push_back('"');
}

std::string EncodeMap(const Event& event) {
  auto headers = event.Headers();
  std::string out;
  // A size guess, not a limit; longer headers or escapes just regrow the string.
  out.reserve(64 * headers.size() + 2);
  out.push_back('{');
  bool first = true;
  for (const auto& [name, value] : headers) {
    if (!first) out.push_back(',');
    first = false;
    AppendJsonString(out, name);
    out.push_back(':');
    AppendJsonString(out, value);
  }
  out.push_back('}');
  return out;
}

std::string FormatEvent(const Event& event) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, value] : event.Headers()) {
    if (!first) out.push_back(' ');
    first = false;
    out.append(name);
    out.push_back(':');
    out.append(value);
  }
  out.push_back(']');
  return out;
}

}  // namespace ami::model
