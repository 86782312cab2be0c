#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "utils/cmd.h"
#include "utils/shell.h"

namespace {

// Every value must come back from the shell as exactly one word, unchanged.
TEST(ShellQuote, ValuesSurviveTheShellAsOneWord) {
  const char* cases[] = {"", "1001", "1001; touch /tmp/x", "$(id)", "`id`", "a'b", "''", "\\", "a b\tc\nd",
                         "*", "--flag", "\"q\""};
  for (const char* v : cases) {
    auto count = utils::RunCmd("set -- " + utils::ShellQuote(v) + "; printf '%s' \"$#\"");
    EXPECT_EQ(count.output, "1") << v;
    auto echo = utils::RunCmd("printf '%s' " + utils::ShellQuote(v));
    EXPECT_EQ(echo.output, v) << v;
  }
}

TEST(RunCmd, MixedOutputAndExitStatus) {
  auto res = utils::RunCmd("echo out; echo err >&2; echo out2; exit 3");
  EXPECT_EQ(res.output, "out\nerr\nout2\n");
  EXPECT_EQ(res.error, "exit status 3");
  auto ok = utils::RunCmd("true");
  EXPECT_TRUE(ok.error.empty());
}

// A script that leaves a helper running in the background is over when the script ends,
// though the helper still holds the output pipe; its status is the script's.
TEST(RunCmd, BackgroundHelperDoesNotHoldTheCaller) {
  auto start = std::chrono::steady_clock::now();
  auto res = utils::RunCmd("sleep 20 & echo started; exit 4");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(res.output, "started\n");
  EXPECT_EQ(res.error, "exit status 4");
}

// What the process holds open (listening sockets, database links, log files) must not leak
// into a PBX script or a helper it leaves behind: the child sees 0, 1 and 2 only, however
// the descriptors were opened.
TEST(RunCmd, ChildSeesOnlyTheStandardStreams) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);  // deliberately not close-on-exec
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  int file = ::open("/proc/self/status", O_RDONLY);  // no O_CLOEXEC either
  ASSERT_GE(file, 0);
  std::FILE* stream = std::fopen("/proc/self/stat", "r");
  ASSERT_NE(stream, nullptr);

  // The listing is of the shell that runs the command, and of a shell it starts (ls runs
  // in a child of each, so its own descriptors are not in the list).
  auto res = utils::RunCmd("ls /proc/$$/fd; bash -c 'ls /proc/$$/fd; true'");
  EXPECT_EQ(res.output, "0\n1\n2\n0\n1\n2\n");
  EXPECT_EQ(res.error, "");
  ::close(listener);
  ::close(file);
  std::fclose(stream);
}

}  // namespace
