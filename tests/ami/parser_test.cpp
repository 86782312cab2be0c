// The AMI codec: framing, header normalisation, splits at every byte, junk and the cap.
#include "ami/parser.h"

#include <gtest/gtest.h>

#include <random>
#include <string_view>
using namespace std::string_literals;
#include <string>
#include <vector>

namespace {

using ami::Message;
using ami::Parser;

std::vector<Message> ParseAll(std::string_view bytes, bool greeting = false) {
  Parser p(greeting);
  std::vector<Message> out;
  EXPECT_TRUE(p.Feed(bytes, out));
  return out;
}

const std::string kStream =
    "Asterisk Call Manager/9.0.0\r\n"
    "Response: Success\r\nActionID: 1\r\nMessage: Authentication accepted\r\n\r\n"
    "Event: FullyBooted\r\nPrivilege: system,all\r\nStatus: Fully Booted\r\n\r\n"
    "Event: Hangup\nCause-txt:  Normal Clearing \nUniqueid: 1.2\n\n"
    "Response: Error\r\nRequestType: Action: NoSuchAction\r\n\r\n"
    "Event: UserEvent\r\nUserEvent: SetDND\r\nX: a\r\nX: b\r\nX:\r\n\r\n";

void CheckStream(const std::vector<Message>& m) {
  ASSERT_EQ(m.size(), 6u);
  EXPECT_EQ(m[0].kind, Message::Kind::kGreeting);
  EXPECT_EQ(m[0].greeting, "Asterisk Call Manager/9.0.0");
  EXPECT_EQ(m[1].kind, Message::Kind::kResponse);
  EXPECT_EQ(m[1].headers.Get("Message"), "Authentication accepted");
  EXPECT_EQ(m[2].kind, Message::Kind::kEvent);
  EXPECT_EQ(m[2].headers.Get("Status"), "Fully Booted");
  EXPECT_EQ(m[3].headers.Get("Causetxt"), "Normal Clearing");
  EXPECT_FALSE(m[3].headers.Has("Cause-txt"));
  EXPECT_EQ(m[3].headers.Get("Uniqueid"), "1.2");
  EXPECT_EQ(m[4].kind, Message::Kind::kResponse);
  EXPECT_EQ(m[4].headers.Get("RequestType"), "Action: NoSuchAction");
  EXPECT_EQ(m[5].headers.Get("X"), "a\nb\n");
  EXPECT_EQ(m[5].headers.Get("Missing"), "");
}

TEST(AmiParser, ParsesWholeStream) { CheckStream(ParseAll(kStream, true)); }

TEST(AmiParser, SameResultForEverySplit) {
  for (std::size_t cut = 0; cut <= kStream.size(); ++cut) {
    SCOPED_TRACE(cut);
    Parser p(true);
    std::vector<Message> out;
    ASSERT_TRUE(p.Feed(std::string_view(kStream).substr(0, cut), out));
    ASSERT_TRUE(p.Feed(std::string_view(kStream).substr(cut), out));
    CheckStream(out);
  }
  Parser p(true);
  std::vector<Message> out;
  for (char c : kStream) ASSERT_TRUE(p.Feed(std::string_view(&c, 1), out));
  CheckStream(out);
}

TEST(AmiParser, HeaderShapes) {
  struct Case {
    const char* line;
    const char* name;
    const char* value;
  };
  const Case cases[] = {
      {"  Event : Newstate  ", "Event", "Newstate"},
      {"CID-CallingPres: 0 (Presentation Allowed)", "CIDCallingPres", "0 (Presentation Allowed)"},
      {"Uri: sip:1001@192.0.2.7:5060", "Uri", "sip:1001@192.0.2.7:5060"},
      {"Empty:", "Empty", ""},
      {"Tabbed:\tv\t", "Tabbed", "v"},
      {"Name: caf\xc3\xa9 \xff\x01", "Name", "caf\xc3\xa9 \xff\x01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto m = ParseAll(std::string("Event: X\r\n") + c.line + "\r\n\r\n");
    ASSERT_EQ(m.size(), 1u);
    if (std::string(c.name) != "Event") {
      EXPECT_EQ(m[0].headers.Get(c.name), c.value);
    }
  }
}

TEST(AmiParser, SkipsLinesWithoutColonAndStrayBlankLines) {
  auto m = ParseAll("\r\n\r\nEvent: A\r\n--END COMMAND--\r\n: nameless\r\nK: v\r\n\r\n\n\n"
                    "just text\r\n\r\nEvent: B\r\n\r\n");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].headers.Get("K"), "v");
  EXPECT_EQ(m[0].headers.Headers().size(), 2u);
  EXPECT_EQ(m[1].headers.Get("Event"), "B");
}

TEST(AmiParser, KindFollowsFirstHeaderOnly) {
  auto m = ParseAll("Event: OriginateResponse\r\nResponse: Failure\r\n\r\n"
                    "ActionID: 7\r\nResponse: Success\r\n\r\n");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].kind, Message::Kind::kEvent);
  EXPECT_EQ(m[1].kind, Message::Kind::kOther);
}

TEST(AmiParser, CapFailsForGoodWhetherWholeOrInPieces) {
  std::string big = "Event: Big\r\nData: " + std::string(5000, 'x') + "\r\n\r\n";
  {
    Parser p(false, 4096);
    std::vector<Message> out;
    EXPECT_FALSE(p.Feed(big, out));
    EXPECT_TRUE(p.Failed());
    EXPECT_FALSE(p.Feed("Event: After\r\n\r\n", out));
    EXPECT_TRUE(out.empty());
  }
  {
    // A line without end, fed byte by byte, must not grow past the cap either.
    Parser p(false, 4096);
    std::vector<Message> out;
    bool ok = true;
    for (int i = 0; i < 10000 && ok; ++i) ok = p.Feed("y", out);
    EXPECT_FALSE(ok);
  }
  {
    // Many small headers add up to one message over the cap.
    Parser p(false, 4096);
    std::vector<Message> out;
    bool ok = p.Feed("Event: Many\r\n", out);
    for (int i = 0; i < 1000 && ok; ++i) ok = p.Feed("H: 0123456789\r\n", out);
    EXPECT_FALSE(ok);
  }
  {
    // Messages just under the cap keep flowing: the count restarts per message.
    Parser p(false, 4096);
    std::vector<Message> out;
    std::string ok_msg = "Event: Ok\r\nData: " + std::string(3000, 'z') + "\r\n\r\n";
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(p.Feed(ok_msg, out));
    EXPECT_EQ(out.size(), 50u);
  }
}

TEST(AmiParser, RandomJunkNeverBreaksIt) {
  std::mt19937 rng(12345);
  const std::string alphabet = "ab:-\r\n \t\x00\xff"s;
  for (int round = 0; round < 200; ++round) {
    std::string junk;
    std::size_t len = rng() % 3000;
    for (std::size_t i = 0; i < len; ++i) junk.push_back(alphabet[rng() % alphabet.size()]);
    Parser p(true, 1024);
    std::vector<Message> out;
    std::size_t pos = 0;
    while (pos < junk.size()) {
      std::size_t n = 1 + rng() % 64;
      if (!p.Feed(std::string_view(junk).substr(pos, n), out)) break;
      pos += n;
    }
    for (const auto& m : out) {
      for (const auto& [name, value] : m.headers.Headers()) {
        EXPECT_FALSE(name.empty());
        EXPECT_EQ(name.find('-'), std::string::npos);
        EXPECT_EQ(name.find('\n'), std::string::npos);
        if (!value.empty()) {
          EXPECT_NE(value.front(), ' ');
        }
      }
    }
  }
}

}  // namespace
