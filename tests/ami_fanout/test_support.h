// Helpers shared by the fan-out and bridge tests.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "ami/event.h"

namespace fanout_test {

inline ami::Event MakeEvent(std::initializer_list<std::pair<std::string, std::string>> headers) {
  ami::Event e;
  for (const auto& [name, value] : headers) e.Set(name, value);
  return e;
}

// Captures what the system logger writes to its console (standard error) for the lifetime
// of the object, so a test can read the lines a step wrote.
class LogCapture {
 public:
  LogCapture() { ::testing::internal::CaptureStderr(); }
  ~LogCapture() {
    if (!taken_) (void)::testing::internal::GetCapturedStderr();
  }
  // Ends the capture and returns its text.
  std::string Text() {
    if (!taken_) text_ = ::testing::internal::GetCapturedStderr();
    taken_ = true;
    return text_;
  }

 private:
  bool taken_ = false;
  std::string text_;
};

// True when the text holds a warning-level entry (plain or terminal layout).
inline bool HasWarning(const std::string& text) {
  return text.find("level=warning") != std::string::npos || text.find("WARN") != std::string::npos;
}

}  // namespace fanout_test
