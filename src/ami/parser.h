// The AMI wire codec: bytes in, messages out. No sockets, no timers, no logging.
//
// After the one greeting line, the stream is a series of messages, each a block of
// "Name: value" lines ended by an empty line. Lines end in CRLF or a bare LF. Header names
// are trimmed and lose every hyphen ("Cause-txt" -> "Causetxt"), values are trimmed, and a
// repeated header keeps all its values joined by "\n". Lines without a colon carry nothing
// we use and are skipped. A message (or the greeting) larger than the cap fails the parser
// for good: the caller drops the connection.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "ami/event.h"

namespace ami {

struct Message {
  enum class Kind { kGreeting, kResponse, kEvent, kOther };
  Kind kind = Kind::kOther;
  Event headers;   // empty for the greeting
  std::string greeting;  // the greeting line, without its line end
};

class Parser {
 public:
  static constexpr std::size_t kDefaultMaxMessage = 1 << 20;

  explicit Parser(bool expect_greeting = true, std::size_t max_message = kDefaultMaxMessage)
      : expect_greeting_(expect_greeting), max_message_(max_message) {}

  // Consumes all of `data`, appending every message it completes to `out`. Returns false
  // once the input has broken the size cap; the parser then accepts nothing more.
  bool Feed(std::string_view data, std::vector<Message>& out);

  bool Failed() const { return failed_; }
  // After a failure: what broke the cap ("a message (Event: X) larger than ...").
  const std::string& Failure() const { return failure_; }

 private:
  void OnLine(std::string_view line, std::vector<Message>& out);
  std::string Describe(std::size_t more) const;

  bool expect_greeting_;
  std::size_t max_message_;
  bool failed_ = false;
  std::string failure_;
  std::string line_;         // an unfinished line carried over between feeds
  std::size_t message_bytes_ = 0;
  Message current_;
  bool in_message_ = false;
};

}  // namespace ami
