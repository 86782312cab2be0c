#include <gtest/gtest.h>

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

}  // namespace
