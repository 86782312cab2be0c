// The AMI codec: framing, header normalisation, splits at every byte, junk and the cap.
#include "ami/parser.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string_view>
using namespace std::string_literals;
#include <string>
#include <utility>
#include <vector>

namespace {

using ami::Message;
using ami::Parser;

// Feeds AMI text to ami::Parser and checks the messages it appends to a vector, often with the
// same bytes cut in different places, because a socket read can end anywhere. ParseAll handles the
// one-call case; its flag says whether a greeting line opens the stream. CheckStream and Shape let
// differently cut runs be held against one expected result. The AmiEvent tests then look at the
// headers of a parsed message: lookup, order and later edits. Once a message passes the size cap,
// Feed returns false and keeps doing so.
std::vector<Message> ParseAll(std::string_view bytes, bool greeting = false) {
  Parser p(greeting);
  std::vector<Message> out;
  EXPECT_TRUE(p.Feed(bytes, out));
  return out;
}

// Mixes what the codec must cope with: CRLF and bare LF line ends, a dash in a name, padded
// values, a value containing ": ", and a name repeated three times.
const std::string kStream =
    "Asterisk Call Manager/9.0.0\r\n"
    "Response: Success\r\nActionID: 1\r\nMessage: Authentication accepted\r\n\r\n"
    "Event: FullyBooted\r\nPrivilege: system,all\r\nStatus: Fully Booted\r\n\r\n"
    "Event: Hangup\nCause-txt:  Normal Clearing \nUniqueid: 1.2\n\n"
    "Response: Error\r\nRequestType: Action: NoSuchAction\r\n\r\n"
    "Event: UserEvent\r\nUserEvent: SetDND\r\nX: a\r\nX: b\r\nX:\r\n\r\n";

void CheckStream(const std::vector<Message>& m) {
  // A failed ASSERT leaves only this helper, but that is enough to keep the indexing below in
  // range.
  ASSERT_EQ(m.size(), 6u);
  EXPECT_EQ(m[0].kind, Message::Kind::kGreeting);
  EXPECT_EQ(m[0].greeting, "Asterisk Call Manager/9.0.0");
  EXPECT_EQ(m[1].kind, Message::Kind::kResponse);
  EXPECT_EQ(m[1].headers.Get("Message"), "Authentication accepted");
  EXPECT_EQ(m[2].kind, Message::Kind::kEvent);
  EXPECT_EQ(m[2].headers.Get("Status"), "Fully Booted");
  // Dashes are dropped from names and blanks around the value are trimmed, so "Cause-txt:  Normal
  // Clearing " is found as Causetxt.
  EXPECT_EQ(m[3].headers.Get("Causetxt"), "Normal Clearing");
  EXPECT_FALSE(m[3].headers.Has("Cause-txt"));
  EXPECT_EQ(m[3].headers.Get("Uniqueid"), "1.2");
  EXPECT_EQ(m[4].kind, Message::Kind::kResponse);
  // Only the first colon splits name from value.
  EXPECT_EQ(m[4].headers.Get("RequestType"), "Action: NoSuchAction");
  // Repeats are joined with a newline. The values a, b and an empty one give "a\nb\n", so the last
  // newline stands for the empty third value.
  EXPECT_EQ(m[5].headers.Get("X"), "a\nb\n");
  EXPECT_EQ(m[5].headers.Get("Missing"), "");
}

TEST(AmiParser, ParsesWholeStream) { CheckStream(ParseAll(kStream, true)); }

TEST(AmiParser, SameResultForEverySplit) {
  // The bound is inclusive, so the first and last rounds also pass an empty piece to Feed.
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
    // The leading Event line gives the message a known kind, and the blank line at the end
    // completes it.
    auto m = ParseAll(std::string("Event: X\r\n") + c.line + "\r\n\r\n");
    ASSERT_EQ(m.size(), 1u);
    // The first case is itself an Event header and so repeats the leading one; its value would be
    // joined to "X", so only the message count is checked there.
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
  // The two are Event and K. The line without a colon and the one with an empty name add nothing,
  // and a block of only such lines yields no message.
  EXPECT_EQ(m[0].headers.Headers().size(), 2u);
  EXPECT_EQ(m[1].headers.Get("Event"), "B");
}

TEST(AmiParser, KindFollowsFirstHeaderOnly) {
  auto m = ParseAll("Event: OriginateResponse\r\nResponse: Failure\r\n\r\n"
                    "ActionID: 7\r\nResponse: Success\r\n\r\n");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].kind, Message::Kind::kEvent);
  // ActionID comes first here, so the Response header behind it doesn't make this a response.
  EXPECT_EQ(m[1].kind, Message::Kind::kOther);
}

TEST(AmiParser, CapFailsForGoodWhetherWholeOrInPieces) {
  std::string big = "Event: Big\r\nData: " + std::string(5000, 'x') + "\r\n\r\n";
  {
    Parser p(false, 4096);
    std::vector<Message> out;
    EXPECT_FALSE(p.Feed(big, out));
    EXPECT_TRUE(p.Failed());
    // Failure is permanent: even a small, well-formed message is refused afterwards.
    EXPECT_FALSE(p.Feed("Event: After\r\n\r\n", out));
    EXPECT_TRUE(out.empty());
  }
  {
    // A line without end, fed byte by byte, must not grow past the cap either.
    Parser p(false, 4096);
    std::vector<Message> out;
    bool ok = true;
    // The 10000 rounds lie well above the cap of 4096, so the loop ends early only if the cap
    // works.
    for (int i = 0; i < 10000 && ok; ++i) ok = p.Feed("y", out);
    EXPECT_FALSE(ok);
  }
  {
    // Many small headers add up to one message over the cap.
    Parser p(false, 4096);
    std::vector<Message> out;
    bool ok = p.Feed("Event: Many\r\n", out);
    // 1000 lines of 15 bytes come to 15000, far over the cap, though no single line is near it.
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
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(12345);
  // The s suffix keeps the whole literal; built from a plain char pointer, the string would stop
  // at the zero byte and lose \xff too.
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
      // Junk may hit the 1024 cap, which is a legal outcome; messages finished before that are
      // still checked below.
      if (!p.Feed(std::string_view(junk).substr(pos, n), out)) break;
      pos += n;
    }
    for (const auto& m : out) {
      for (const auto& [name, value] : m.headers.Headers()) {
        EXPECT_FALSE(name.empty());
        EXPECT_EQ(name.find('-'), std::string::npos);
        EXPECT_EQ(name.find('\n'), std::string::npos);
        // front() on an empty value is undefined, and empty values are legal.
        if (!value.empty()) {
          EXPECT_NE(value.front(), ' ');
        }
      }
    }
  }
}

// What a message amounts to, header by header in arrival order, for comparing parses.
std::vector<std::string> Shape(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    std::string s = std::to_string(static_cast<int>(m.kind)) + "|" + m.greeting;
    // Received gives arrival order while Headers sorts by name, so a change in order shows up
    // here.
    for (const auto& [name, value] : m.headers.Received()) {
      s.append("|").append(name).append("=").append(value);
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::string Transcript(const std::string& name) {
  // Binary mode keeps the CRLF line ends as recorded. A file that can't be opened yields an empty
  // string, which the caller's size check catches.
  std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/tests/fixtures/ami-transcripts/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A real recording (greeting, responses, events with a repeated header and a value holding
// ": ") gives the same messages however the reads cut it: in two at every byte, with a
// one-to-three-byte read in between, and byte by byte.
TEST(AmiParser, RecordedSessionSameForEveryCut) {
  const std::string bytes = Transcript("13-userevent-action.txt");
  ASSERT_GT(bytes.size(), 1000u);
  Parser whole_parser(true);
  std::vector<Message> whole;
  ASSERT_TRUE(whole_parser.Feed(bytes, whole));
  const auto want = Shape(whole);
  ASSERT_GE(want.size(), 8u);
  const Message* custom = nullptr;
  // The pointer stays valid because whole isn't changed after this.
  for (const auto& m : whole) {
    if (m.headers.Get("UserEvent") == "Custom") custom = &m;
  }
  ASSERT_NE(custom, nullptr);
  EXPECT_EQ(custom->headers.Get("Item"), "first\nsecond");
  EXPECT_EQ(custom->headers.Get("Note"), "value: with colon");

  std::string_view all(bytes);
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    // A middle piece of 0 bytes tests an empty read; 1 and 3 put two cuts close together, for
    // instance inside the CRLF pairs that end a message.
    for (std::size_t mid : {0, 1, 3}) {
      std::size_t cut2 = std::min(bytes.size(), cut + mid);
      Parser p(true);
      std::vector<Message> out;
      ASSERT_TRUE(p.Feed(all.substr(0, cut), out));
      ASSERT_TRUE(p.Feed(all.substr(cut, cut2 - cut), out));
      ASSERT_TRUE(p.Feed(all.substr(cut2), out));
      // ASSERT stops at the first bad cut instead of reporting thousands.
      ASSERT_EQ(Shape(out), want) << "cut at " << cut << " and " << cut2;
    }
  }
  Parser p(true);
  std::vector<Message> out;
  for (char c : bytes) ASSERT_TRUE(p.Feed(std::string_view(&c, 1), out));
  EXPECT_EQ(Shape(out), want);
}

TEST(AmiEvent, LookupRepeatsAndOrder) {
  auto m = ParseAll(
      "Event: Newchannel\r\nCallerIdNum: 1001\r\nCALLERID: upper\r\nCallerID: exact\r\n"
      "Item: a\r\nCID-CallingPres: 0\r\nItem: b\r\nitem: lower\r\nItem: c\r\n\r\n");
  ASSERT_EQ(m.size(), 1u);
  const ami::Event& e = m[0].headers;
  struct Case {
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"CallerIdNum", "1001"},
      {"CallerIDNum", "1001"},        // other letter case
      {"calleridnum", "1001"},
      {"CallerID", "exact"},          // an exact name wins over a folded one
      {"callerid", "upper"},          // else the first in byte order ("CALLERID" < "CallerID")
      {"Item", "a\nb\nc"},            // repeats joined at the first one's place
      {"item", "lower"},
      {"CIDCallingPres", "0"},
      {"CID-CallingPres", ""},
      {"Caller", ""},                 // a prefix is no match
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(e.Get(c.name), c.want) << c.name;
    // Has can be derived from the wanted value because no header in this input is empty.
    EXPECT_EQ(e.Has(c.name), *c.want != '\0') << c.name;
  }
  std::vector<std::string> received, sorted;
  for (const auto& [name, value] : e.Received()) received.emplace_back(name);
  for (const auto& [name, value] : e.Headers()) sorted.emplace_back(name);
  // Item appears once, at the place of its first line, and "item" stays a separate header because
  // stored names keep their case.
  EXPECT_EQ(received, (std::vector<std::string>{"Event", "CallerIdNum", "CALLERID", "CallerID", "Item",
                                                "CIDCallingPres", "item"}));
  // Byte order puts capitals before small letters: "CALLERID" precedes "CIDCallingPres", and
  // "CallerID" precedes "CallerIdNum".
  EXPECT_EQ(sorted, (std::vector<std::string>{"CALLERID", "CIDCallingPres", "CallerID", "CallerIdNum", "Event",
                                              "Item", "item"}));

  // More headers than the table holds inline, most of them repeated.
  std::string big = "Event: Big\r\n";
  // 300 lines share 100 names, so each name gets three values; H7 receives 7, 107 and 207.
  for (int i = 0; i < 300; ++i) big += "H" + std::to_string(i % 100) + ": " + std::to_string(i) + "\r\n";
  auto b = ParseAll(big + "\r\n");
  ASSERT_EQ(b.size(), 1u);
  // 100 distinct H names plus Event.
  EXPECT_EQ(b[0].headers.Size(), 101u);
  EXPECT_EQ(b[0].headers.Get("H7"), "7\n107\n207");
  EXPECT_EQ(b[0].headers.Get("h99"), "99\n199\n299");
  // Event sits at index 0 and H0 at 1, so H99 is at 100, the last place.
  EXPECT_EQ(b[0].headers.Received().At(100).first, "H99");
}

// Consumers amend the event they are handed: later consumers see the change, earlier views
// stay readable, and a copy is independent of the original.
TEST(AmiEvent, SetAndAddAfterParse) {
  auto m = ParseAll("Event: UserEvent\r\nUserEvent: SetDND\r\nX: 1\r\n\r\n");
  ASSERT_EQ(m.size(), 1u);
  ami::Event& e = m[0].headers;
  // This view is held across the edits below, so changing a header must not release the old text.
  std::string_view before = e.Get("Event");
  // The new value is read from the same event that is being changed.
  e.Set("Event", e.Get("UserEvent"));
  e.Set("Added", "new");
  // Add joins to an existing value with a newline, where Set replaces it; for a new name both
  // append a header.
  e.Add("X", "2");
  e.Add("Fresh", "f");
  e.Set("Added", "again");
  EXPECT_EQ(before, "UserEvent");
  EXPECT_EQ(e.Get("Event"), "SetDND");
  EXPECT_EQ(e.Get("added"), "again");
  EXPECT_EQ(e.Get("X"), "1\n2");
  EXPECT_EQ(e.Get("Fresh"), "f");
  std::vector<std::pair<std::string, std::string>> got;
  // Edited headers keep their place and new ones go to the end in the order they were first added.
  for (const auto& [name, value] : e.Received()) got.emplace_back(name, value);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"Event", "SetDND"}, {"UserEvent", "SetDND"}, {"X", "1\n2"}, {"Added", "again"}, {"Fresh", "f"}}));

  ami::Event copy = e;
  copy.Set("X", "changed");
  copy.Add("Event", "more");
  EXPECT_EQ(e.Get("X"), "1\n2");
  EXPECT_EQ(e.Get("Event"), "SetDND");
  EXPECT_EQ(copy.Get("Event"), "SetDND\nmore");
  // Values that came from the parse and values set later must both survive the move.
  ami::Event moved = std::move(copy);
  EXPECT_EQ(moved.Get("X"), "changed");
  EXPECT_EQ(moved.Get("UserEvent"), "SetDND");
  ami::Event assigned;
  assigned = m[0].headers;
  EXPECT_EQ(assigned.Get("Fresh"), "f");
}

// The cap counts a message the same whether a read ends inside a line or between lines:
// one just under it passes and one just over fails, at every cut.
TEST(AmiParser, CapSameAtEveryCut) {
  const std::size_t cap = 512;
  auto message = [](std::size_t data) {
    return "Event: Capped\r\nA: 1\r\nData: " + std::string(data, 'x') + "\r\n\r\n";
  };
  // Counted: every line of the message with one byte for its end, and the CR of the empty
  // line that ends it.
  const std::size_t fixed = std::string("Event: Capped").size() + 1 + std::string("A: 1").size() + 1 +
                            std::string("Data: ").size() + 1 + 1;
  // The fixed part counts 14 + 5 + 8 = 27 bytes. With 485 bytes of data the message counts exactly
  // 512 and must pass; with 486 it counts 513 and must fail.
  const std::string under = message(cap - fixed), over = message(cap - fixed + 1);
  for (std::size_t cut = 0; cut <= over.size(); ++cut) {
    {
      Parser p(false, cap);
      std::vector<Message> out;
      std::string_view s(under);
      // The loop runs to the size of the longer message, so the cut is clamped here; substr throws
      // when its start lies past the end.
      ASSERT_TRUE(p.Feed(s.substr(0, std::min(cut, s.size())), out)) << cut;
      ASSERT_TRUE(p.Feed(s.substr(std::min(cut, s.size())), out)) << cut;
      ASSERT_EQ(out.size(), 1u) << cut;
      EXPECT_EQ(out[0].headers.Get("Data").size(), cap - fixed);
    }
    Parser p(false, cap);
    std::vector<Message> out;
    std::string_view s(over);
    // Depending on the cut, either call may be the one that hits the cap, so only their combined
    // result is checked.
    bool ok = p.Feed(s.substr(0, cut), out) && p.Feed(s.substr(cut), out);
    ASSERT_FALSE(ok) << cut;
    EXPECT_TRUE(out.empty()) << cut;
    // The failure text is required to name the first header only when the first piece reaches
    // beyond that line.
    if (cut > std::string("Event: Capped\r\n").size()) {
      EXPECT_NE(p.Failure().find("(Event: Capped)"), std::string::npos) << p.Failure();
    }
    EXPECT_FALSE(p.Feed("Event: After\r\n\r\n", out));
  }
}

}  // namespace
