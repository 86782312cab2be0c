// The system logger: one process-wide logger with seven levels, fixed at info, that
// writes each entry to the console and, once the web command has attached the file hook,
// to the size-rotating log files chosen by level.
//
// Threads: any thread may log at any time. The console line is written under the logger's
// output lock; file output passes the file hook's one lock (see file_hook.h). Set-up
// (caller reporting, console output, hook) happens in the main thread before other threads
// start, but is guarded anyway so that tests may change it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <source_location>
#include <stdexcept>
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

// Thrown after a panic-level entry has been written. Uncaught, it ends the process.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The system logger (field "appname" = "velmora-v4"), created on first use.
// A fatal entry ends the process with exit status 1 once written; a panic entry throws
// PanicError once written. Debug and trace entries are dropped.
Logger& NewLogger();

// The process-default logger: stderr, default text format, no fields, no file hook.
Logger& DefaultLogger();

// While one is alive on a thread, the info and warning lines that thread writes to the
// console are gathered and written together, in one write, when it ends; an error or worse
// writes what was gathered and itself at once. For a loop that logs a line per item of
// work that arrived together (the CRM request engine's pass over its queue), so that the
// lines cost one system call instead of one each. File output is not affected.
class ConsoleBatch {
 public:
  ConsoleBatch();
  ~ConsoleBatch();
  ConsoleBatch(const ConsoleBatch&) = delete;
  ConsoleBatch& operator=(const ConsoleBatch&) = delete;
};

// --- Set-up of the system logger (the web command, in the main thread) ---

// Log lines carry the calling function and source position.
void SetReportCaller(bool on);
// The console output of the system logger is discarded; files are still written.
void DisableConsole();
// Console output goes to `out` (stderr by default); nullptr discards it.
void SetOutput(std::FILE* out);

// Size limits of every rotating log file.
struct RotationLimits {
  std::uint64_t max_size = 10ull * 1024 * 1024;
  int max_backups = 5;
  int max_age_days = 7;
};

// The console formatter (full timestamps, "01-02 15:04:05" layout) and the file hook:
// info entries to `info_path`, warning and worse to `error_path`, each level with its own
// rotating writer. Call once.
void SetupSystemLogger(const std::string& info_path, const std::string& error_path,
                       const RotationLimits& limits = {});

}  // namespace logging
