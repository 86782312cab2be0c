// The feeds' buffered trace writer: what a child process writes must reach its standard
// output without an explicit flush, in call order, and survive a normal exit.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "utils/trace.h"

namespace {

// Runs `body` in a child whose standard output is a pipe; returns what the child wrote.
std::string ChildOutput(const std::function<void()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "<pipe failed>";
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], 1);
    close(fds[1]);
    body();
    _exit(0);  // never flushes stdio: whatever arrives was written by the trace writer
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

TEST(TraceWriter, BufferedTextGoesOutSoonWholeAndInOrder) {
  struct Case {
    const char* what;
    std::function<void()> body;
    std::string want;
  };
  const Case cases[] = {
      {"flushed by the background thread while the process runs",
       [] {
         utils::TraceOutSoon("a\nb\n");
         std::this_thread::sleep_for(std::chrono::milliseconds(500));
       },
       "a\nb\n"},
      {"an immediate trace flushes what is buffered before it",
       [] {
         utils::TraceOutSoon("soon\n");
         utils::TraceOut("now\n");
       },
       "soon\nnow\n"},
      {"normal exit flushes the buffer",
       [] {
         utils::TraceOutSoon("last words\n");
         std::exit(0);
       },
       "last words\n"},
      {"a buffer's worth and more, in order",
       [] {
         for (int i = 0; i < 2000; ++i) utils::TraceOutSoon("line " + std::to_string(i) + "\n");
         std::exit(0);
       },
       [] {
         std::string s;
         for (int i = 0; i < 2000; ++i) s += "line " + std::to_string(i) + "\n";
         return s;
       }()},
  };
  for (const auto& c : cases) EXPECT_EQ(ChildOutput(c.body), c.want) << c.what;
}

}  // namespace
