#include "logging/logging.h"

#include <cstdio>
#include <mutex>

namespace logging {

const char* LevelName(Level level) {
  static const char* const kNames[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  auto i = static_cast<int>(level);
  return (i >= 0 && i <= 6) ? kNames[i] : "unknown";
}

namespace {
// Placeholder console logger; replaced by the full formatter and file hook.
class StderrLogger : public Logger {
 public:
  explicit StderrLogger(bool system) : system_(system) {}
  void Log(Level level, std::string_view msg, const std::source_location&) override {
    if (static_cast<int>(level) > static_cast<int>(Level::Info)) return;
    std::lock_guard lock(mu_);
    std::fprintf(stderr, "level=%s msg=\"%.*s\"%s\n", LevelName(level), static_cast<int>(msg.size()),
                 msg.data(), system_ ? " appname=velmora-v4" : "");
  }

 private:
  bool system_;
  std::mutex mu_;
};
}  // namespace

Logger& NewLogger() {
  static StderrLogger logger(true);
  return logger;
}

Logger& DefaultLogger() {
  static StderrLogger logger(false);
  return logger;
}

}  // namespace logging
