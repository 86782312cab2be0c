// Turns one log entry into one line of text: the key=value layout of the log files and
// the non-terminal console, or the coloured layout of a terminal.
#pragma once

#include <chrono>
#include <map>
#include <source_location>
#include <string>
#include <string_view>

#include "logging/logging.h"

namespace logging {

struct Entry {
  Level level = Level::Info;
  std::string_view message;
  std::chrono::system_clock::time_point time;
  const std::source_location* caller = nullptr;  // set when caller reporting is on
  const std::map<std::string, std::string>* fields = nullptr;
  bool terminal = false;  // the console the entry goes to is a terminal
};

class Formatter {
 public:
  virtual ~Formatter() = default;
  // Appends the formatted entry to *out; false with *err set when it cannot.
  virtual bool Format(const Entry& entry, std::string* out, std::string* err) const = 0;
};

class TextFormatter : public Formatter {
 public:
  bool force_colors = false;
  bool disable_colors = false;
  bool force_quote = false;
  // Coloured layout only: the timestamp instead of the seconds since start.
  bool full_timestamp = false;
  // strftime layout of the local time; empty means RFC 3339 with the zone offset.
  std::string timestamp_format;

  bool Format(const Entry& entry, std::string* out, std::string* err) const override;
};

// The layout of the console and the log files after set-up: "03-05 14:07:09".
inline constexpr const char* kTimestampLayout = "%m-%d %H:%M:%S";

// Double-quoted with backslash escapes for '"', '\\' and unprintable characters
// (\n, \t, \xNN for bytes that are not valid UTF-8 or are C0 controls, \uNNNN otherwise).
std::string Quote(std::string_view text);
// True when the text holds a character other than letters, digits and - . / @ ^ _ +.
bool NeedsQuoting(std::string_view text);

// The local time in the strftime layout (empty: RFC 3339).
std::string FormatTime(std::chrono::system_clock::time_point t, const std::string& layout);

}  // namespace logging
