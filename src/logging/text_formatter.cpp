/*
 * Renders a log entry as one of two layouts, coloured for terminals or key=value otherwise, and
 * appends it to the caller's buffer. TextFormatter::Format picks the layout, then builds the line
 * from FormatTime and from NeedsQuoting, which decides whether a value goes through Quote. Quote
 * walks the text as UTF-8 using DecodeRune and PrintableRune, escaping what a reader could not
 * see. Apart from the start time fixed at program start, nothing is kept between calls.
 */
#include "logging/text_formatter.h"

#include <fmt/format.h>

#include <cctype>
#include <ctime>

namespace logging {

namespace {

// A steady clock keeps the elapsed seconds of the coloured layout unaffected by changes to the
// system time.
const auto kProcessStart = std::chrono::steady_clock::now();

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the bytes are not
// valid UTF-8 (overlong forms and surrogates included).
std::size_t DecodeRune(std::string_view s, std::size_t i, char32_t* rune) {
  auto b = static_cast<unsigned char>(s[i]);
  // The high bits of the first byte give the length; a stray continuation byte matches no pattern
  // and yields 0.
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  char32_t r = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: 0xC3 0xA9 gives 3 shifted left by six plus 0x29, which
    // is 0xE9.
    r = (r << 6) | (c & 0x3F);
  }
  // Indexed by length, this holds the smallest value that needs that many bytes. 0xC0 0xAF decodes
  // to 0x2F, below 0x80, and is refused as overlong.
  static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *rune = r;
  return len;
}

// Printable beyond ASCII: everything except the C1 controls, the soft hyphen and the
// invisible format and separator characters a reader could not see in a log line.
bool PrintableRune(char32_t r) {
  if (r < 0xA0) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0x202A && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // Matches the last two code points of each plane, such as 0xFFFE and 0x1FFFF, which Unicode
  // reserves as noncharacters.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  return !(r >= 0xE000 && r <= 0xF8FF);
}

int LevelColor(Level level) {
  switch (level) {
    case Level::Panic:
    case Level::Fatal:
    case Level::Error: return 31;
    case Level::Warning: return 33;
    case Level::Info: return 36;
    default: return 37;
  }
}

// Counts the bytes that are not UTF-8 continuations, so a two-byte letter counts once and column
// padding follows characters instead of bytes.
std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

void AppendKeyValue(std::string* out, std::string_view key, std::string_view value, bool force_quote) {
  // The first pair on a line gets no leading space.
  if (!out->empty() && out->back() != '\n') out->push_back(' ');
  out->append(key);
  out->push_back('=');
  out->append(force_quote || NeedsQuoting(value) ? Quote(value) : std::string(value));
}

}  // namespace

// Empty text needs no quotes. An RFC 3339 time does, because the colon is outside the permitted
// set.
bool NeedsQuoting(std::string_view text) {
  for (unsigned char c : text) {
    if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+')) {
      return true;
    }
  }
  return false;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    char32_t r = 0;
    std::size_t len = c < 0x80 ? 1 : DecodeRune(s, i, &r);
    // Control characters and undecodable bytes are escaped one byte at a time, so decoding can
    // pick up again at the very next byte: 0x01 becomes \x01 and a lone 0xFF becomes \xff.
    if (len == 0 || c < 0x80) {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default: out += fmt::format("\\x{:02x}", c);
      }
      ++i;
      continue;
    }
    if (PrintableRune(r)) {
      out.append(s.substr(i, len));
    } else if (r <= 0xFFFF) {
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(r));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<std::uint32_t>(r));
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string FormatTime(std::chrono::system_clock::time_point t, const std::string& layout) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[96];
  if (!layout.empty()) {
    // strftime returns 0 when the result does not fit the buffer, which gives an empty string
    // here.
    std::size_t n = std::strftime(buf, sizeof buf, layout.c_str(), &tm);
    return std::string(buf, n);
  }
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off first so that the division works on a positive number: -12600 seconds
  // becomes "-03:30".
  off = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

bool TextFormatter::Format(const Entry& e, std::string* out, std::string* /*err*/) const {
  // force_colors wins even when disable_colors is set.
  bool colored = force_colors || (e.terminal && !disable_colors);
  std::string line;
  if (colored) {
    int color = LevelColor(e.level);
    std::string level_text = LevelName(e.level);
    for (auto& ch : level_text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Cuts the name to at most four letters, so "warning" would show as "WARN".
    level_text.resize(std::min<std::size_t>(level_text.size(), 4));
    std::string msg(e.message);
    // The line gets its own newline at the end, so one trailing newline of the message is dropped
    // to avoid a blank line.
    if (!msg.empty() && msg.back() == '\n') msg.pop_back();
    if (full_timestamp) {
      line = fmt::format("\x1b[{}m{}\x1b[0m[{}]", color, level_text, FormatTime(e.time, timestamp_format));
    } else {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - kProcessStart);
      line = fmt::format("\x1b[{}m{}\x1b[0m[{:04}]", color, level_text, secs.count());
    }
    if (e.caller) line += fmt::format("{}:{} {}()", e.caller->file_name(), e.caller->line(), e.caller->function_name());
    std::size_t runes = RuneCount(msg);
    // Pads short messages to 44 characters so that the fields line up: a 10-character message gets
    // 34 spaces, a longer one none.
    line += " " + msg + std::string(runes < 44 ? 44 - runes : 0, ' ') + " ";
    if (e.fields) {
      for (const auto& [key, value] : *e.fields) {
        line += fmt::format(" \x1b[{}m{}\x1b[0m=", color, key);
        line += NeedsQuoting(value) ? Quote(value) : value;
      }
    }
  } else {
    AppendKeyValue(&line, "time", FormatTime(e.time, timestamp_format), force_quote);
    AppendKeyValue(&line, "level", LevelName(e.level), force_quote);
    if (!e.message.empty()) AppendKeyValue(&line, "msg", e.message, force_quote);
    if (e.caller) {
      AppendKeyValue(&line, "func", e.caller->function_name(), force_quote);
      AppendKeyValue(&line, "file", fmt::format("{}:{}", e.caller->file_name(), e.caller->line()), force_quote);
    }
    if (e.fields) {
      // The map iterates in key order, so fields come out sorted by name.
      for (const auto& [key, value] : *e.fields) AppendKeyValue(&line, key, value, force_quote);
    }
  }
  line.push_back('\n');
  out->append(line);
  return true;
}

}  // namespace logging
