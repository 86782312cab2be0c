/*
 * Logs through the process-wide logger and through hooks built by hand, then checks the text that
 * reaches the log files and a temporary file used as the console. The SystemLogger tests share one
 * global logger, so its output, its caller setting and its attached hook carry over between them.
 * The FileHook tests call Fire on their own hooks with entries they fill in themselves and need
 * none of that state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "logging/file_hook.h"
#include "logging/logging.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> Lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The flush brings buffered lines into the file and is also what C requires between writing and
// reading one stream. The rewind makes each call return the whole content so far, and reading to
// the end leaves the position where later log lines append.
std::string ReadStream(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  return out;
}

// Removes its directory with everything in it when the scope ends, also when a failed ASSERT
// returns from the test early.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/velmora-logging-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The system logger is process-wide and its hook, once attached, stays: this one test
// walks the whole life of the logger in order.
TEST(SystemLogger, RoutesLevelsToConsoleAndFiles) {
  TempDir dir;
  std::FILE* console = std::tmpfile();
  logging::SetOutput(console);

  // No file is attached yet, so this line reaches the console only; that is why error.log holds
  // two lines below and not three.
  logging::NewLogger().Error("before set-up");
  logging::SetupSystemLogger(dir.path() / "info.log", dir.path() / "error.log");
  logging::NewLogger().Info("an info line");
  logging::NewLogger().Error("an error line");
  logging::NewLogger().Warning("a warning line");
  logging::NewLogger().Debug("a debug line");
  logging::NewLogger().Trace("a trace line");
  logging::DefaultLogger().Error("through the default logger");

  auto info = Lines(dir.path() / "info.log");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_TRUE(info[0].ends_with(" level=\"info\" msg=\"an info line\" appname=\"velmora-v4\"")) << info[0];
  // Warnings share error.log with errors, in the order they were logged.
  auto errors = Lines(dir.path() / "error.log");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find("msg=\"an error line\""), std::string::npos);
  EXPECT_NE(errors[1].find("level=\"warning\""), std::string::npos);

  std::string out = ReadStream(console);
  // The console leaves simple values unquoted, while the file lines above quote even the level.
  EXPECT_NE(out.find("level=error msg=\"before set-up\" appname=velmora-v4"), std::string::npos) << out;
  EXPECT_NE(out.find("msg=\"an info line\""), std::string::npos);
  EXPECT_EQ(out.find("debug line"), std::string::npos);
  EXPECT_EQ(out.find("trace line"), std::string::npos);
  EXPECT_EQ(out.find("default logger"), std::string::npos) << "the default logger has its own output";

  logging::SetReportCaller(true);
  logging::DisableConsole();
  logging::NewLogger().Info("with caller");
  logging::SetReportCaller(false);
  info = Lines(dir.path() / "info.log");
  ASSERT_EQ(info.size(), 2u);
  EXPECT_NE(info[1].find("msg=\"with caller\" func=\""), std::string::npos) << info[1];
  EXPECT_NE(info[1].find("system_logger_test.cpp:"), std::string::npos) << info[1];
  EXPECT_EQ(ReadStream(console).find("with caller"), std::string::npos);
  std::fclose(console);
}

// A batch's lines reach the console together when it ends, in the order they were logged;
// an error does not wait, and takes the lines held before it along; other threads' lines
// are not held.
TEST(SystemLogger, ConsoleBatchHoldsInfoLinesUntilItEnds) {
  std::FILE* console = std::tmpfile();
  logging::SetOutput(console);
  // Each word is searched from where the previous one was found, so words in the wrong order fail.
  // The position stays on the found word, so naming a word twice would match the same place.
  auto order = [](const std::string& out, std::initializer_list<const char*> words) {
    std::size_t at = 0;
    for (const char* w : words) {
      std::size_t found = out.find(w, at);
      if (found == std::string::npos) return false;
      at = found;
    }
    return true;
  };
  {
    logging::ConsoleBatch outer;
    logging::NewLogger().Info("first");
    {
      logging::ConsoleBatch inner;
      logging::NewLogger().Warning("second");
    }
    EXPECT_EQ(ReadStream(console), "") << "the outer batch still holds them";
    // This thread has no batch of its own, so its line is written at once and comes out ahead of
    // "first", which was logged earlier.
    std::thread([] { logging::NewLogger().Info("elsewhere"); }).join();
    logging::NewLogger().Error("third");
    std::string out = ReadStream(console);
    EXPECT_TRUE(order(out, {"elsewhere", "first", "second", "third"})) << out;
    logging::NewLogger().Info("fourth");
    // The error emptied the batch but did not end it, so a later info line is held again.
    EXPECT_EQ(ReadStream(console).find("fourth"), std::string::npos);
  }
  std::string out = ReadStream(console);
  EXPECT_TRUE(order(out, {"third", "fourth"})) << out;
  // Five lines were logged in all; a sixth would mean that a line flushed by the error was written
  // again at the end.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 5);
  // A fatal entry writes what a batch holds before the process ends.
  EXPECT_EXIT(
      {
        std::FILE* f = std::fopen("/dev/stderr", "w");
        logging::SetOutput(f);
        logging::ConsoleBatch batch;
        logging::NewLogger().Info("held before the end");
        logging::NewLogger().Fatal("the end");
      },
      ::testing::ExitedWithCode(1), "held before the end(.|\n)*the end");
  std::fclose(console);
}

TEST(SystemLogger, PanicThrowsAndFatalExits) {
  logging::DisableConsole();
  EXPECT_THROW(logging::NewLogger().Panic("boom"), logging::PanicError);
  // EXPECT_EXIT runs the statement in a child process, so the exit does not end the test run.
  EXPECT_EXIT(logging::NewLogger().Fatal("the end"), ::testing::ExitedWithCode(1), "");
}

// Two levels share one file: every line stays whole whatever the threads do.
TEST(FileHook, SharedFileLinesNeverInterleave) {
  TempDir dir;
  auto file = dir.path() / "both.log";
  logging::RotatingMap files;
  // Two separate objects open the same path, so lines stay whole only if writes are also kept
  // apart between objects, not just within one.
  files[logging::Level::Info] = std::make_shared<logging::RotatingFile>(file);
  files[logging::Level::Error] = std::make_shared<logging::RotatingFile>(file);
  auto format = std::make_shared<logging::TextFormatter>();
  format->force_quote = true;
  auto hook = logging::NewHook(files, format);
  // An entry holds only a pointer to its fields, so this map has to outlive the threads.
  const std::map<std::string, std::string> fields = {{"appname", "velmora-v4"}};
  const std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        logging::Entry e;
        // Threads 0 and 2 log info, 1 and 3 log errors, so both file objects are written at the
        // same time.
        e.level = t % 2 ? logging::Level::Error : logging::Level::Info;
        e.message = payload;
        e.time = std::chrono::system_clock::now();
        e.fields = &fields;
        EXPECT_EQ(hook->Fire(e), "");
      }
    });
  }
  for (auto& th : threads) th.join();
  auto lines = Lines(file);
  // 4 threads times 200 entries; a torn or merged line would change this count or fail the ending
  // check below.
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& line : lines) {
    EXPECT_TRUE(line.ends_with("msg=\"" + payload + "\" appname=\"velmora-v4\"")) << line;
  }
}

TEST(FileHook, WriterOutputsAndLevelsWithoutAMapEntry) {
  std::vector<std::string> got_default, got_error;
  logging::WriterMap writers;
  writers[logging::Level::Error] = [&](std::string_view s) {
    got_error.emplace_back(s);
    return std::string();
  };
  // Without a formatter the hook still produces text lines, as the level=error check at the end
  // shows.
  auto hook = logging::NewHook(writers, nullptr);
  EXPECT_EQ(hook->Levels().size(), 7u);
  logging::Entry e;
  e.message = "m";
  e.level = logging::Level::Info;
  EXPECT_EQ(hook->Fire(e), "");  // no writer for info, no default: nothing
  hook->SetDefaultWriter([&](std::string_view s) {
    got_default.emplace_back(s);
    return std::string("disk full");
  });
  // What a writer returns comes back from Fire: empty for success, otherwise the error text.
  EXPECT_EQ(hook->Fire(e), "disk full");
  e.level = logging::Level::Error;
  // A level with its own writer does not also go to the default one, so got_default stays at one
  // entry.
  EXPECT_EQ(hook->Fire(e), "");
  ASSERT_EQ(got_default.size(), 1u);
  ASSERT_EQ(got_error.size(), 1u);
  EXPECT_NE(got_error[0].find("level=error"), std::string::npos) << got_error[0];
}

}  // namespace
