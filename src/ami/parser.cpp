#include "ami/parser.h"

#include <cstring>

namespace ami {

namespace {

// The blanks Trim drops: space, \t, \n, \v, \f, \r.
inline bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view Trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool BlankLine(std::string_view line) {
  for (char c : line) {
    if (!IsBlank(c)) return false;
  }
  return true;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// The bytes of a message are copied into its event's buffer in as few pieces as the feeds
// allow: lines are indexed where they lie in `data`, at the offsets they will have in the
// buffer, and copied in one go when the message ends (or the feed does).
bool Parser::Feed(std::string_view data, std::vector<Message>& out) {
  if (failed_) return false;
  last_count_ = 0;
  const std::size_t before = out.size();
  std::string& buf = current_.headers.buf_;
  const char* d = data.data();
  const std::size_t n = data.size();
  std::size_t pos = 0;
  if (carry_) {
    const char* nl = static_cast<const char*>(std::memchr(d, '\n', n));
    std::size_t take = nl ? static_cast<std::size_t>(nl - d) : n;
    std::size_t partial = buf.size() - line_start_;
    // A line or message may only grow up to the cap, whether it arrives whole or in pieces.
    if (message_bytes_ + partial + take > max_message_) return Fail(partial + take);
    if (!nl) {
      buf.append(d, n);
      return true;
    }
    buf.append(d, take + 1);
    carry_ = false;
    std::size_t len = buf.size() - 1 - line_start_;
    if (len > 0 && buf[line_start_ + len - 1] == '\r') --len;
    // Copied out first: the line lives in the buffer, which a completed message takes.
    std::size_t start = line_start_;
    OnLine(std::string_view(buf.data() + start, len), start, out);
    pos = take + 1;
  }
  std::size_t seg = pos;            // data[seg, pos) is indexed but not yet in the buffer
  std::size_t base = buf.size();    // where data[seg] lands in the buffer
  while (pos < n) {
    const char* nl = static_cast<const char*>(std::memchr(d + pos, '\n', n - pos));
    std::size_t take = nl ? static_cast<std::size_t>(nl - (d + pos)) : n - pos;
    if (message_bytes_ + take > max_message_) {
      buf.append(d + seg, pos - seg);
      return Fail(take);
    }
    if (!nl) break;
    std::size_t len = take;
    if (len > 0 && d[pos + len - 1] == '\r') --len;
    std::string_view line(d + pos, len);
    if (in_message_ && BlankLine(line)) buf.append(d + seg, pos - seg);
    if (OnLine(line, base + (pos - seg), out)) {
      seg = pos + take + 1;
      base = buf.size();
    }
    pos += take + 1;
  }
  buf.append(d + seg, n - seg);
  if (pos < n) {
    carry_ = true;
    line_start_ = base + (pos - seg);
  }
  last_count_ = out.size() - before;
  return true;
}

bool Parser::Fail(std::size_t pending) {
  failed_ = true;
  failure_ = Describe(message_bytes_ + pending);
  current_ = Message{};
  carry_ = false;
  return false;
}

std::string Parser::Describe(std::size_t total) {
  std::string what = expect_greeting_ ? "the greeting line" : "a message";
  if (!expect_greeting_) {
    // Name the message by its first header, when that much of it has arrived.
    current_.headers.Seal();
    for (std::string_view kind : {"Event", "Response"}) {
      std::string_view v = current_.headers.Get(kind);
      if (!v.empty()) {
        what += " (" + std::string(kind) + ": " + std::string(v.substr(0, 64)) + ")";
        break;
      }
    }
  }
  return what + " larger than the " + std::to_string(max_message_) + "-byte limit (" +
         std::to_string(total) + " bytes without its end)";
}

bool Parser::OnLine(std::string_view line, std::size_t off, std::vector<Message>& out) {
  Event& ev = current_.headers;
  if (expect_greeting_) {
    expect_greeting_ = false;
    Message greeting;
    greeting.kind = Message::Kind::kGreeting;
    greeting.greeting = std::string(Trim(line));
    out.push_back(std::move(greeting));
    ev.buf_.clear();
    return true;
  }
  if (line.empty() || (IsBlank(line.front()) && BlankLine(line))) {
    if (in_message_) {
      ev.Seal();
      std::string_view first = ev.Name(0);
      if (EqualsNoCase(first, "Response")) {
        current_.kind = Message::Kind::kResponse;
      } else if (EqualsNoCase(first, "Event")) {
        current_.kind = Message::Kind::kEvent;
      }
      out.push_back(std::move(current_));  // leaves current_.headers empty
      current_.kind = Message::Kind::kOther;
    }
    ev.buf_.clear();
    in_message_ = false;
    message_bytes_ = 0;
    return true;
  }
  message_bytes_ += line.size() + 1;
  const char* colon = static_cast<const char*>(std::memchr(line.data(), ':', line.size()));
  if (!colon) return false;
  std::size_t c = static_cast<std::size_t>(colon - line.data());
  std::string_view name = line.substr(0, c);
  if (!name.empty() && (IsBlank(name.front()) || IsBlank(name.back()))) name = Trim(name);
  if (name.empty()) return false;
  if (std::memchr(name.data(), '-', name.size())) {
    if (name.find_first_not_of('-') == std::string_view::npos) return false;
    ev.hyphens_ = true;
  }
  std::string_view value = line.substr(c + 1);
  if (!value.empty() && (IsBlank(value.front()) || IsBlank(value.back()))) value = Trim(value);
  in_message_ = true;
  auto at = [&](std::string_view part) {
    return static_cast<std::uint32_t>(off + static_cast<std::size_t>(part.data() - line.data()));
  };
  ev.Push(Event::Entry{at(name), static_cast<std::uint32_t>(name.size()), at(value),
                       static_cast<std::uint32_t>(value.size())});
  return false;
}

}  // namespace ami
