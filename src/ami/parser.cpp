#include "ami/parser.h"

#include <cstring>

namespace ami {

namespace {

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  auto b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kBlanks);
  return s.substr(b, e - b + 1);
}

std::string HeaderName(std::string_view raw) {
  std::string name;
  name.reserve(raw.size());
  for (char c : Trim(raw)) {
    if (c != '-') name.push_back(c);
  }
  return name;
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

bool Parser::Feed(std::string_view data, std::vector<Message>& out) {
  if (failed_) return false;
  while (!data.empty()) {
    const char* nl = static_cast<const char*>(std::memchr(data.data(), '\n', data.size()));
    std::size_t take = nl ? static_cast<std::size_t>(nl - data.data()) : data.size();
    // A line or message may only grow up to the cap, whether it arrives whole or in pieces.
    if (message_bytes_ + line_.size() + take > max_message_) {
      failed_ = true;
      failure_ = Describe(take);
      line_.clear();
      current_ = Message{};
      return false;
    }
    if (!nl) {
      line_.append(data);
      return true;
    }
    std::string_view line;
    if (line_.empty()) {
      line = data.substr(0, take);
    } else {
      line_.append(data.substr(0, take));
      line = line_;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    OnLine(line, out);
    line_.clear();
    data.remove_prefix(take + 1);
  }
  return true;
}

std::string Parser::Describe(std::size_t more) const {
  std::string what = expect_greeting_ ? "the greeting line" : "a message";
  if (!expect_greeting_) {
    // Name the message by its first header, when that much of it has arrived.
    for (std::string_view kind : {"Event", "Response"}) {
      const std::string& v = current_.headers.Get(kind);
      if (!v.empty()) {
        what += " (" + std::string(kind) + ": " + v.substr(0, 64) + ")";
        break;
      }
    }
  }
  return what + " larger than the " + std::to_string(max_message_) + "-byte limit (" +
         std::to_string(message_bytes_ + line_.size() + more) + " bytes without its end)";
}

void Parser::OnLine(std::string_view line, std::vector<Message>& out) {
  if (expect_greeting_) {
    expect_greeting_ = false;
    Message greeting;
    greeting.kind = Message::Kind::kGreeting;
    greeting.greeting = std::string(Trim(line));
    out.push_back(std::move(greeting));
    return;
  }
  if (Trim(line).empty()) {
    if (in_message_) out.push_back(std::move(current_));
    current_ = Message{};
    in_message_ = false;
    message_bytes_ = 0;
    return;
  }
  message_bytes_ += line.size() + 1;
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string name = HeaderName(line.substr(0, colon));
  if (name.empty()) return;
  if (!in_message_) {
    in_message_ = true;
    if (EqualsNoCase(name, "Response")) {
      current_.kind = Message::Kind::kResponse;
    } else if (EqualsNoCase(name, "Event")) {
      current_.kind = Message::Kind::kEvent;
    }
  }
  current_.headers.Add(std::move(name), std::string(Trim(line.substr(colon + 1))));
}

}  // namespace ami
