#include "logging/logging.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "logging/file_hook.h"
#include "logging/text_formatter.h"

namespace logging {

const char* LevelName(Level level) {
  static const char* const kNames[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  auto i = static_cast<int>(level);
  return (i >= 0 && i <= 6) ? kNames[i] : "unknown";
}

namespace {

// The console lines held by the thread's ConsoleBatch, and the output they go to.
struct HeldLines {
  int open = 0;  // batches alive on the thread
  std::string text;
  std::FILE* out = nullptr;
  std::mutex* out_mu = nullptr;
};
thread_local HeldLines t_held;

void WriteHeld() {
  HeldLines& h = t_held;
  if (h.text.empty()) return;
  {
    std::lock_guard guard(*h.out_mu);
    std::fwrite(h.text.data(), 1, h.text.size(), h.out);
    std::fflush(h.out);
  }
  h.text.clear();
}

// One logger: a threshold, an output, a formatter, fixed fields and per-level hooks.
// The settings are read under mu_ and copied out, so that a slow console or file never
// holds back a change of settings; the console write has its own lock so lines stay whole.
class StdLogger : public Logger {
 public:
  explicit StdLogger(std::map<std::string, std::string> fields) : fields_(std::move(fields)) {
    formatter_ = std::make_shared<TextFormatter>();
  }

  void Log(Level level, std::string_view msg, const std::source_location& loc) override {
    if (static_cast<int>(level) > static_cast<int>(Level::Info)) return;
    std::FILE* out;
    std::shared_ptr<Formatter> formatter;
    std::vector<std::shared_ptr<FileHook>> hooks;
    bool report_caller;
    bool terminal;
    {
      std::lock_guard guard(mu_);
      out = out_;
      // Asked once per output rather than with a system call per line.
      if (out_ != terminal_of_) {
        terminal_of_ = out_;
        terminal_ = out_ && ::isatty(::fileno(out_));
      }
      terminal = terminal_;
      formatter = formatter_;
      hooks = hooks_[static_cast<int>(level)];
      report_caller = report_caller_;
    }
    Entry entry;
    entry.level = level;
    entry.message = msg;
    entry.time = std::chrono::system_clock::now();
    entry.caller = report_caller ? &loc : nullptr;
    entry.fields = &fields_;
    entry.terminal = terminal;
    for (const auto& hook : hooks) {
      if (auto err = hook->Fire(entry); !err.empty()) {
        std::fprintf(stderr, "Failed to fire hook: %s\n", err.c_str());
      }
    }
    if (out) WriteConsole(out, *formatter, entry);
    if (level == Level::Fatal) {
      std::fflush(nullptr);
      std::_Exit(1);
    }
    if (level == Level::Panic) throw PanicError(std::string(msg));
  }

  void SetOutput(std::FILE* out) {
    std::lock_guard guard(mu_);
    out_ = out;
  }
  void SetFormatter(std::shared_ptr<Formatter> formatter) {
    std::lock_guard guard(mu_);
    formatter_ = std::move(formatter);
  }
  void SetReportCaller(bool on) {
    std::lock_guard guard(mu_);
    report_caller_ = on;
  }
  void AddHook(const std::shared_ptr<FileHook>& hook) {
    std::lock_guard guard(mu_);
    for (Level level : hook->Levels()) hooks_[static_cast<int>(level)].push_back(hook);
  }

 private:
  void WriteConsole(std::FILE* out, const Formatter& formatter, const Entry& entry) {
    std::string line, err;
    if (!formatter.Format(entry, &line, &err)) {
      std::fprintf(stderr, "Failed to obtain reader, %s\n", err.c_str());
      return;
    }
    HeldLines& held = t_held;
    // Held lines of another output or logger go out first, so that each output keeps the
    // order of this thread's lines. An error or worse goes out at once, after what is held
    // (so a fatal entry writes everything before the process ends).
    if (held.open > 0 && (held.out != out || held.out_mu != &out_mu_)) WriteHeld();
    if (held.open > 0 && static_cast<int>(entry.level) > static_cast<int>(Level::Error)) {
      held.out = out;
      held.out_mu = &out_mu_;
      held.text += line;
      return;
    }
    WriteHeld();
    std::lock_guard guard(out_mu_);
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
  }

  const std::map<std::string, std::string> fields_;
  std::mutex mu_;
  std::mutex out_mu_;
  std::FILE* out_ = stderr;
  std::FILE* terminal_of_ = nullptr;  // the output terminal_ was found for
  bool terminal_ = false;
  std::shared_ptr<Formatter> formatter_;
  bool report_caller_ = false;
  std::vector<std::shared_ptr<FileHook>> hooks_[7];
};

StdLogger& System() {
  // A function-local static is the once-guard: several threads may log first.
  static StdLogger logger(std::map<std::string, std::string>{{"appname", "velmora-v4"}});
  return logger;
}

}  // namespace

ConsoleBatch::ConsoleBatch() { ++t_held.open; }

ConsoleBatch::~ConsoleBatch() {
  if (--t_held.open == 0) WriteHeld();
}

Logger& NewLogger() { return System(); }

Logger& DefaultLogger() {
  static StdLogger logger(std::map<std::string, std::string>{});
  return logger;
}

void SetReportCaller(bool on) { System().SetReportCaller(on); }

void DisableConsole() { System().SetOutput(nullptr); }

void SetOutput(std::FILE* out) { System().SetOutput(out); }

void AddHook(std::shared_ptr<FileHook> hook) { System().AddHook(hook); }

void SetupSystemLogger(const std::string& info_path, const std::string& error_path, const RotationLimits& limits) {
  auto console = std::make_shared<TextFormatter>();
  console->full_timestamp = true;
  console->timestamp_format = kTimestampLayout;
  System().SetFormatter(console);

  RotatingMap files;
  files[Level::Info] = std::make_shared<RotatingFile>(info_path, limits);
  for (Level level : {Level::Warning, Level::Error, Level::Fatal, Level::Panic}) {
    files[level] = std::make_shared<RotatingFile>(error_path, limits);
  }
  auto file_format = std::make_shared<TextFormatter>();
  file_format->disable_colors = true;
  file_format->force_quote = true;
  file_format->timestamp_format = kTimestampLayout;
  AddHook(NewHook(std::move(files), file_format));
}

}  // namespace logging
