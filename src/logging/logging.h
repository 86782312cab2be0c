// The system logger: one process-wide logger with seven levels, fixed at info, that
// writes each entry to the console and, once the web command has attached the file hook,
// to the size-rotating log files chosen by level.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

namespace logging {

enum class Level : int { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Trace = 6 };

const char* LevelName(Level level);

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Log(Level level, std::string_view msg, const std::source_location& loc) = 0;

  void Panic(std::string_view msg, const std::source_location& loc = std::source_location::current()) {
    Log(Level::Panic, msg, loc);
  }
  void Fatal(std::string_view msg, const std::source_location& loc = std::source_location::current()) {
    Log(Level::Fatal, msg, loc);
  }
  void Error(std::string_view msg, const std::source_location& loc = std::source_location::current()) {
    Log(Level::Error, msg, loc);
  }
  void Warning(std::string_view msg, const std::source_location& loc = std::source_location::current()) {
    Log(Level::Warning, msg, loc);
  }
  void Info(std::string_view msg, const std::source_location& loc = std::source_location::current()) {
    Log(Level::Info, msg, loc);
  }
  void Debug(std::string_view msg, const std::source_location& loc = std::source_location::current()) {
    Log(Level::Debug, msg, loc);
  }
  void Trace(std::string_view msg, const std::source_location& loc = std::source_location::current()) {
    Log(Level::Trace, msg, loc);
  }
};

// The system logger (field "appname" = "velmora-v4"), created on first use.
Logger& NewLogger();

// The process-default logger: stderr, default text format, no fields, no file hook.
Logger& DefaultLogger();

}  // namespace logging
