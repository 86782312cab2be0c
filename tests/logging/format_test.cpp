/*
 * Pins the exact text that TextFormatter and the quoting functions produce. The fixture's Format
 * helper builds an Entry with a fixed time and field map, runs it through a formatter and returns
 * the line for comparison. That line depends on the formatter's settings, on whether the entry is
 * marked as going to a terminal and on whether it has a caller. The time zone is set once for the
 * suite, because the expected strings hold clock times.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "logging/text_formatter.h"

namespace {

using logging::Entry;
using logging::Level;
using logging::TextFormatter;

// 2024-03-05 14:07:09 UTC; the tests run with TZ=UTC.
const auto kTime = std::chrono::system_clock::from_time_t(1709647629);
const std::map<std::string, std::string> kAppFields = {{"appname", "velmora-v4"}};

class FormatTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // The entry keeps pointers to the fields and the caller, so both must outlive the call. With a
  // null caller the line has no func or file field.
  static std::string Format(const TextFormatter& f, Level level, std::string_view msg,
                            const std::source_location* caller = nullptr, bool terminal = false) {
    Entry e;
    e.level = level;
    e.message = msg;
    e.time = kTime;
    e.caller = caller;
    e.fields = &kAppFields;
    e.terminal = terminal;
    std::string out, err;
    EXPECT_TRUE(f.Format(e, &out, &err));
    return out;
  }
  static TextFormatter FileFormat() {
    TextFormatter f;
    f.disable_colors = true;
    f.force_quote = true;
    f.timestamp_format = logging::kTimestampLayout;
    return f;
  }
  // full_timestamp puts the date and time in the brackets of a terminal line, where default
  // settings show a count of seconds.
  static TextFormatter ConsoleFormat() {
    TextFormatter f;
    f.full_timestamp = true;
    f.timestamp_format = logging::kTimestampLayout;
    return f;
  }
};

TEST_F(FormatTest, FileLinesQuoteEveryValue) {
  // An empty message drops the msg field altogether, and a newline inside a message comes out as a
  // backslash and an n, so the entry stays on one line.
  struct Case {
    Level level;
    std::string msg;
    std::string want;
  } cases[] = {
      {Level::Info, "Server Start Awaiting Signal",
       "time=\"03-05 14:07:09\" level=\"info\" msg=\"Server Start Awaiting Signal\" appname=\"velmora-v4\"\n"},
      {Level::Error, "say \"hi\"\nbye",
       "time=\"03-05 14:07:09\" level=\"error\" msg=\"say \\\"hi\\\"\\nbye\" appname=\"velmora-v4\"\n"},
      {Level::Warning, "", "time=\"03-05 14:07:09\" level=\"warning\" appname=\"velmora-v4\"\n"},
      {Level::Panic, "a\\b", "time=\"03-05 14:07:09\" level=\"panic\" msg=\"a\\\\b\" appname=\"velmora-v4\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Format(FileFormat(), c.level, c.msg), c.want) << c.msg;
}

TEST_F(FormatTest, CallerFieldsFollowTheMessage) {
  // Taken once and used for both the entry and the expected text, so the two agree wherever this
  // line moves.
  auto here = std::source_location::current();
  std::string line = Format(FileFormat(), Level::Info, "m", &here);
  std::string want = "time=\"03-05 14:07:09\" level=\"info\" msg=\"m\" func=\"" + std::string(here.function_name()) +
                     "\" file=\"" + here.file_name() + ":" + std::to_string(here.line()) + "\" appname=\"velmora-v4\"\n";
  EXPECT_EQ(line, want);
}

TEST_F(FormatTest, ConsoleWithoutTerminalQuotesOnlyWhenNeeded) {
  EXPECT_EQ(Format(ConsoleFormat(), Level::Info, "plain-text_1.2/x@y^z+w"),
            "time=\"03-05 14:07:09\" level=info msg=plain-text_1.2/x@y^z+w appname=velmora-v4\n");
  EXPECT_EQ(Format(ConsoleFormat(), Level::Info, "two words"),
            "time=\"03-05 14:07:09\" level=info msg=\"two words\" appname=velmora-v4\n");
  // Before set-up: RFC 3339 time.
  EXPECT_EQ(Format(TextFormatter{}, Level::Error, "x"), "time=\"2024-03-05T14:07:09Z\" level=error msg=x appname=velmora-v4\n");
}

TEST_F(FormatTest, TerminalLinesAreColoured) {
  // The message loses its trailing newline and is padded to 44 columns: "hello" has 5 characters,
  // so 39 spaces follow. After that come a separating space and the space that the field itself
  // brings.
  std::string want = "\x1b[36mINFO\x1b[0m[03-05 14:07:09] hello" + std::string(39, ' ') + " " +
                     " \x1b[36mappname\x1b[0m=velmora-v4\n";
  EXPECT_EQ(Format(ConsoleFormat(), Level::Info, "hello\n", nullptr, true), want);
  struct Case {
    Level level;
    std::string prefix;
  } cases[] = {{Level::Panic, "\x1b[31mPANI"}, {Level::Fatal, "\x1b[31mFATA"}, {Level::Error, "\x1b[31mERRO"},
               {Level::Warning, "\x1b[33mWARN"}, {Level::Debug, "\x1b[37mDEBU"}, {Level::Trace, "\x1b[37mTRAC"}};
  for (const auto& c : cases) {
    EXPECT_TRUE(Format(ConsoleFormat(), c.level, "m", nullptr, true).starts_with(c.prefix)) << c.prefix;
  }
  // A colourless formatter (the file hook's) ignores the terminal.
  EXPECT_TRUE(Format(FileFormat(), Level::Info, "m", nullptr, true).starts_with("time="));
  // Default settings on a terminal: seconds since start in four digits.
  EXPECT_TRUE(Format(TextFormatter{}, Level::Info, "m", nullptr, true).starts_with("\x1b[36mINFO\x1b[0m[0000]"));
}

TEST(Quote, EscapesWhatCannotBePrinted) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"tab\there", "\"tab\\there\""},
      {"cr\r\x01\x7f", "\"cr\\r\\x01\\x7f\""},
      {"bad \xff utf8", "\"bad \\xff utf8\""},
      {"中文 ok", "\"中文 ok\""},
      {"c1 \xc2\x85", "\"c1 \\u0085\""},
      {"ls \xe2\x80\xa8", "\"ls \\u2028\""},
  };
  for (const auto& c : cases) EXPECT_EQ(logging::Quote(c.in), c.want) << c.in;
  // The answer does not follow from what Quote changes: empty text needs no quotes here, while 中
  // needs them although Quote leaves the character as it is.
  EXPECT_FALSE(logging::NeedsQuoting(""));
  EXPECT_FALSE(logging::NeedsQuoting("velmora-v4"));
  EXPECT_TRUE(logging::NeedsQuoting("a=b"));
  EXPECT_TRUE(logging::NeedsQuoting("中"));
}

}  // namespace
