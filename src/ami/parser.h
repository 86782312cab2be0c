// The AMI wire codec: bytes in, messages out. No sockets, no timers, no logging.
//
// After the one greeting line, the stream is a series of messages, each a block of
// "Name: value" lines ended by an empty line. Lines end in CRLF or a bare LF. Header names
// are trimmed and lose every hyphen ("Cause-txt" -> "Causetxt"), values are trimmed, and a
// repeated header keeps all its values joined by "\n". Lines without a colon carry nothing
// we use and are skipped. A message (or the greeting) larger than the cap fails the parser
// for good: the caller drops the connection.
#pragma once

#include <algorithm>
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
      // Header offsets into a message's buffer are 31-bit.
      : expect_greeting_(expect_greeting), max_message_(std::min<std::size_t>(max_message, std::size_t{1} << 30)) {}

  // Consumes all of `data`, appending every message it completes to `out`. Returns false
  // once the input has broken the size cap; the parser then accepts nothing more.
  bool Feed(std::string_view data, std::vector<Message>& out);
  // How many messages the last Feed completed: a caller that hands each batch away can
  // size the next one's vector up front.
  std::size_t LastCount() const { return last_count_; }

  bool Failed() const { return failed_; }
  // After a failure: what broke the cap ("a message (Event: X) larger than ...").
  const std::string& Failure() const { return failure_; }

 private:
  // Handles one complete line (without its line end) that starts at `off` in the current
  // message's buffer (the bytes may not have been copied there yet, unless the line ends
  // the message). True when the line ended a message or was the greeting: the buffer is
  // then empty again.
  bool OnLine(std::string_view line, std::size_t off, std::vector<Message>& out);
  bool Fail(std::size_t pending);
  std::string Describe(std::size_t total);

  bool expect_greeting_;
  std::size_t max_message_;
  bool failed_ = false;
  std::string failure_;
  Message current_;             // its buffer holds the bytes of the message so far
  std::size_t message_bytes_ = 0;  // complete lines of the current message, as counted for the cap
  bool in_message_ = false;
  bool carry_ = false;          // the buffer ends with an unfinished line ...
  std::size_t line_start_ = 0;  // ... starting here
  std::size_t last_count_ = 0;  // messages of the previous feed, to size the next batch
};

}  // namespace ami
