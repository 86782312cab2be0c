// What each CRM is told of the calls a real Asterisk 22 reported: every transcript of
// tests/fixtures/ami-transcripts is cut into messages in uneven pieces, its events are run
// through the vtiger and the Zoho feed in order, and the requests each feed builds are
// compared, per call, with what the CRM must receive.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ami/call_story.h"
#include "ami/parser.h"
#include "ami/vtiger_feed.h"
#include "ami/zoho_feed.h"

namespace {

using Requests = std::vector<std::string>;

// Gives the whole file as one string, line ends included, because the stream is opened in binary
// mode. A file that cannot be opened gives an empty string, not an error, so the caller has to
// check for that.
std::string ReadTranscript(const std::string& name) {
  std::ifstream f(std::string(VELMORA_TRANSCRIPTS) + "/" + name + ".txt", std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The events of a transcript, as the AMI client hands them on: the bytes go through the
// parser in pieces of uneven sizes, as TCP reads split them.
std::vector<ami::Event> Events(const std::string& bytes) {
  // One parser serves the whole transcript, since a message cut by the end of one piece is
  // completed by a later Feed. A parser made anew for each piece would lose the half it had
  // already read.
  ami::Parser parser;
  std::vector<ami::Message> messages;
  // The sizes are used in turn, over and over, so cuts fall inside header lines as well as between
  // messages. A transcript of 500 bytes goes in as 1, 7, 64 and 333 bytes, 405 in all, and then
  // the 95 that are left.
  constexpr std::size_t kPieces[] = {1, 7, 64, 333, 4096};
  std::size_t at = 0;
  for (std::size_t i = 0; at < bytes.size(); ++i) {
    // The min trims the last piece to what remains. As `at` is below the size here, n is at least
    // 1 and the loop always moves on.
    std::size_t n = std::min(kPieces[i % std::size(kPieces)], bytes.size() - at);
    // Feed adds to `messages`, which gathers the result of all pieces. The check is EXPECT rather
    // than ASSERT because a fatal assertion cannot be used in a function that returns a value.
    EXPECT_TRUE(parser.Feed(std::string_view(bytes).substr(at, n), messages));
    at += n;
  }
  std::vector<ami::Event> events;
  for (auto& m : messages) {
    // Messages of any other kind are dropped, as the feeds take events only. The headers are moved
    // out, so `messages` must not be read after this loop.
    if (m.kind == ami::Message::Kind::kEvent) events.push_back(std::move(m.headers));
  }
  return events;
}

// The query of each address, grouped by the call id it carries (parameter `key`).
std::map<std::string, Requests> ByCall(const Requests& urls, const std::string& key) {
  // Within one call the requests keep their order; between calls the order is lost. Two
  // overlapping calls may therefore interleave their requests in any way without failing the
  // comparison.
  std::map<std::string, Requests> calls;
  for (const auto& url : urls) {
    // Works for full addresses and for the bare queries of kReplays alike: without a '?', find
    // returns npos, and npos + 1 wraps to 0, so the whole string is kept.
    std::string query = url.substr(url.find('?') + 1);
    // This is a plain text search for the first match, so `key` must not also be the tail of an
    // earlier parameter's name: "id=" would be found inside "call_id=" too.
    auto at = query.find(key + "=");
    EXPECT_NE(at, std::string::npos) << url;
    std::string id = query.substr(at + key.size() + 1);
    // The id may stand anywhere in the query. In "call_id=1797315313.3&event=call_hangup" it is
    // cut at the '&'; when it comes last, find gives npos and substr keeps all of it.
    id = id.substr(0, id.find('&'));
    EXPECT_FALSE(id.empty()) << "a request without a call id: " << url;
    // The full query is stored, not just its values, so the order and the encoding of the
    // parameters are compared as well.
    calls[id].push_back(query);
  }
  return calls;
}

// One row of the table: a transcript and what both CRMs must be sent for it. `name` only labels
// failures, and `file` is the name without directory or ".txt", so two rows can share a transcript
// and differ in `edit`.
struct Replay {
  const char* name;
  const char* file;
  std::function<void(std::string&)> edit;  // applied to the bytes first, when set
  Requests vtiger;                         // every query vtiger receives, in order
  Requests zoho;
};

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty: an empty string matches at every position and the loop
// would not end.
void Replace(std::string& s, const std::string& from, const std::string& to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

// Zoho's start time is the local clock at the answer; the test holds the clock still.
constexpr const char* kStart = "start_time=2023-11-14%2022%3A13%3A20";

// Both lists of a row tell the same calls under the same ids: direction=inbound pairs with
// type=received, outbound with dialed. An unanswered call has no call_connected for vtiger and
// ends as state=missed for Zoho, without start time or duration. A transfer appears in vtiger's
// list only. Empty lists demand that nothing is sent. The std::string around some literals is
// needed because two char pointers cannot be added.
const Replay kReplays[] = {
    {"internal call", "09-call-1001-to-1002", nullptr,
     {"from=1001&to=1002&event=call_initiated&call_id=1797315313.3&direction=inbound",
      "from=1001&to=1002&event=call_connected&call_id=1797315313.3",
      "call_id=1797315313.3&event=call_hangup"},
     {"type=received&state=ringing&id=1797315313.3&from=1001&to=1002",
      "type=received&state=answered&id=1797315313.3&from=1001&to=1002",
      std::string("type=received&state=ended&id=1797315313.3&from=1001&to=1002&") + kStart + "&duration=2"}},
    {"busy callee", "09b-call-1001-to-1002-busy", nullptr,
     {"from=1001&to=1002&event=call_initiated&call_id=1797315320.5&direction=inbound",
      "call_id=1797315320.5&event=call_hangup"},
     {"type=received&state=ringing&id=1797315320.5&from=1001&to=1002",
      "type=received&state=missed&id=1797315320.5&from=1001&to=1002"}},
    {"out over the trunk", "16-trunk-outbound", nullptr,
     {"from=1001&to=5551234&event=call_initiated&call_id=1797315393.27&direction=outbound",
      "from=1001&to=5551234&event=call_connected&call_id=1797315393.27",
      "call_id=1797315393.27&event=call_hangup"},
     {"type=dialed&state=ringing&id=1797315393.27&from=1001&to=5551234",
      "type=dialed&state=answered&id=1797315393.27&from=1001&to=5551234",
      std::string("type=dialed&state=ended&id=1797315393.27&from=1001&to=5551234&") + kStart + "&duration=2"}},
    {"in from the trunk", "17-trunk-inbound", nullptr,
     {"from=5551230000&to=1002&event=call_initiated&call_id=1797315400.29&direction=inbound",
      "from=5551230000&to=1002&event=call_connected&call_id=1797315400.29",
      "call_id=1797315400.29&event=call_hangup"},
     {"type=received&state=ringing&id=1797315400.29&from=5551230000&to=1002",
      "type=received&state=answered&id=1797315400.29&from=5551230000&to=1002",
      std::string("type=received&state=ended&id=1797315400.29&from=5551230000&to=1002&") + kStart +
          "&duration=2"}},
    {"click-to-call", "10-originate-click-to-call", nullptr,
     {"from=1001&to=1002&event=call_initiated&call_id=1797315324.7&direction=outbound",
      "from=1001&to=1002&event=call_connected&call_id=1797315324.7",
      "call_id=1797315324.7&event=call_hangup"},
     {"type=dialed&state=ringing&id=1797315324.7&from=1001&to=1002",
      "type=dialed&state=answered&id=1797315324.7&from=1001&to=1002",
      std::string("type=dialed&state=ended&id=1797315324.7&from=1001&to=1002&") + kStart + "&duration=2"}},
    {"originate of a Local channel", "11-originate-local-channel", nullptr,
     {"from=9000&to=1001&event=call_initiated&call_id=1797315332.9&direction=inbound",
      "from=9000&to=1001&event=call_connected&call_id=1797315332.9",
      "call_id=1797315332.9&event=call_hangup"},
     {"type=received&state=ringing&id=1797315332.9&from=9000&to=1001",
      "type=received&state=answered&id=1797315332.9&from=9000&to=1001",
      std::string("type=received&state=ended&id=1797315332.9&from=9000&to=1001&") + kStart + "&duration=2"}},
    {"wake-up calls", "12-wakeup-call", nullptr, {}, {}},
    // Dialling the feature code is no call for the CRM; the call refused by do-not-disturb
    // before anything rang is one the callee missed.
    {"do-not-disturb on, then refused", "06-dnd-on-dialplan", nullptr,
     {"from=1002&to=1001&event=call_initiated&call_id=1797315303.1&direction=inbound",
      "call_id=1797315303.1&event=call_hangup"},
     {"type=received&state=ringing&id=1797315303.1&from=1002&to=1001",
      "type=received&state=missed&id=1797315303.1&from=1002&to=1001"}},
    {"parked, retrieved; parked, given up; parked, timed out", "14-park", nullptr,
     {"from=1001&to=700&event=call_initiated&call_id=1797315362.20&direction=inbound",
      "from=1001&to=1002&event=call_connected&call_id=1797315362.20",
      "call_id=1797315362.20&event=call_hangup",
      "from=1001&to=700&event=call_initiated&call_id=1797315366.22&direction=inbound",
      "call_id=1797315366.22&event=call_hangup",
      "from=1001&to=700&event=call_initiated&call_id=1797315369.23&direction=inbound",
      "call_id=1797315369.23&event=call_hangup"},
     {"type=received&state=ringing&id=1797315362.20&from=1001&to=700",
      "type=received&state=answered&id=1797315362.20&from=1001&to=1002",
      std::string("type=received&state=ended&id=1797315362.20&from=1001&to=1002&") + kStart + "&duration=2",
      "type=received&state=ringing&id=1797315366.22&from=1001&to=700",
      "type=received&state=missed&id=1797315366.22&from=1001&to=700",
      "type=received&state=ringing&id=1797315369.23&from=1001&to=700",
      "type=received&state=missed&id=1797315369.23&from=1001&to=700"}},
    {"queue answered by a member; queue abandoned", "15-queue", nullptr,
     {"from=1001&to=600&event=call_initiated&call_id=1797315382.24&direction=inbound",
      "from=1001&to=1002&event=call_connected&call_id=1797315382.24",
      "call_id=1797315382.24&event=call_hangup",
      "from=1001&to=601&event=call_initiated&call_id=1797315387.26&direction=inbound",
      "call_id=1797315387.26&event=call_hangup"},
     {"type=received&state=ringing&id=1797315382.24&from=1001&to=600",
      "type=received&state=answered&id=1797315382.24&from=1001&to=1002",
      std::string("type=received&state=ended&id=1797315382.24&from=1001&to=1002&") + kStart + "&duration=2",
      "type=received&state=ringing&id=1797315387.26&from=1001&to=601",
      "type=received&state=missed&id=1797315387.26&from=1001&to=601"}},
    {"no answer, the dialplan ends the call", "24-call-noanswer", nullptr,
     {"from=1001&to=1002&event=call_initiated&call_id=1798874741.0&direction=inbound",
      "call_id=1798874741.0&event=call_hangup"},
     {"type=received&state=ringing&id=1798874741.0&from=1001&to=1002",
      "type=received&state=missed&id=1798874741.0&from=1001&to=1002"}},
    {"queue abandoned", "25-queue-abandon", nullptr,
     {"from=1001&to=601&event=call_initiated&call_id=1798874751.2&direction=inbound",
      "call_id=1798874751.2&event=call_hangup"},
     {"type=received&state=ringing&id=1798874751.2&from=1001&to=601",
      "type=received&state=missed&id=1798874751.2&from=1001&to=601"}},
    {"parked, timed out", "26-park-timeout", nullptr,
     {"from=1001&to=700&event=call_initiated&call_id=1798874757.3&direction=inbound",
      "call_id=1798874757.3&event=call_hangup"},
     {"type=received&state=ringing&id=1798874757.3&from=1001&to=700",
      "type=received&state=missed&id=1798874757.3&from=1001&to=700"}},
    {"forwarding by the AGI", "18-call-forward-agi", nullptr,
     {"from=1001&to=1003&event=call_initiated&call_id=1797315406.31&direction=inbound",
      "call_id=1797315406.31&event=call_transfer&transferred_number=1002",
      "from=1001&to=1003&event=call_connected&call_id=1797315406.31",
      "call_id=1797315406.31&event=call_hangup"},
     {"type=received&state=ringing&id=1797315406.31&from=1001&to=1003",
      "type=received&state=answered&id=1797315406.31&from=1001&to=1003",
      std::string("type=received&state=ended&id=1797315406.31&from=1001&to=1003&") + kStart + "&duration=2"}},
    {"forwarding by an AGI that quotes its value", "18-call-forward-agi",
     [](std::string& bytes) { Replace(bytes, "FORWARD_DEST 1002", "FORWARD_DEST \"1002\""); },
     {"from=1001&to=1003&event=call_initiated&call_id=1797315406.31&direction=inbound",
      "call_id=1797315406.31&event=call_transfer&transferred_number=1002",
      "from=1001&to=1003&event=call_connected&call_id=1797315406.31",
      "call_id=1797315406.31&event=call_hangup"},
     {"type=received&state=ringing&id=1797315406.31&from=1001&to=1003",
      "type=received&state=answered&id=1797315406.31&from=1001&to=1003",
      std::string("type=received&state=ended&id=1797315406.31&from=1001&to=1003&") + kStart + "&duration=2"}},
    {"blind transfer out over the trunk", "21-blind-transfer", nullptr,
     {"from=1001&to=1002&event=call_initiated&call_id=1797315418.33&direction=inbound",
      "from=1001&to=1002&event=call_connected&call_id=1797315418.33",
      "call_id=1797315418.33&event=call_transfer&transferred_number=5551234",
      "call_id=1797315418.33&event=call_hangup"},
     {"type=received&state=ringing&id=1797315418.33&from=1001&to=1002",
      "type=received&state=answered&id=1797315418.33&from=1001&to=1002",
      std::string("type=received&state=ended&id=1797315418.33&from=1001&to=1002&") + kStart + "&duration=4"}},
    {"user events raised through another client's actions", "13-userevent-action", nullptr, {}, {}},
};

TEST(CrmTranscripts, EachCrmHearsOneStoryPerCall) {
  // 1700000000 is 2023-11-14 22:13:20 UTC, the moment kStart spells with %20 for the space and %3A
  // for the colons. Since this clock never advances, the durations of 2 and 4 seconds in the table
  // cannot be measured with it.
  const auto clock = [] { return std::chrono::system_clock::from_time_t(1700000000); };
  for (const auto& r : kReplays) {
    std::string bytes = ReadTranscript(r.file);
    // Needed above all by the rows that expect no requests: a missing transcript would yield none
    // either, and the row would pass without testing anything. ASSERT ends the whole test, so
    // later rows do not run.
    ASSERT_FALSE(bytes.empty()) << r.file;
    // The edit comes before parsing, so the changed text takes the same way through the parser as
    // recorded bytes do.
    if (r.edit) r.edit(bytes);
    const auto events = Events(bytes);
    // Guards the same rows against a transcript that was read but produced hardly any events.
    ASSERT_GE(events.size(), 5u) << r.file;

    // Both trackers are made anew for each row, so no call of one transcript can affect the next,
    // and both live across all its events, because a request may depend on what earlier events
    // said.
    ami::CallBook vtiger_calls(clock);
    ami::ZohoCalls zoho_calls(clock);
    Requests vtiger, zoho;
    // Events must be replayed in recorded order. Each one goes to both feeds, and one event may
    // lead to no request or to several.
    for (const auto& e : events) {
      for (auto& url : ami::vtigerCallbacks(e, "http://crm", vtiger_calls)) vtiger.push_back(std::move(url));
      // Handle needs somewhere to write its trace; the text is not compared.
      std::string trace;
      for (auto& sent : zoho_calls.Handle(e, "http://zoho", &trace)) zoho.push_back(std::move(sent.url));
    }
    for (const auto& url : vtiger) {
      // Searching backwards from position 0 can match only at the very start, so this tests for a
      // prefix. It is the one check of host and path, as ByCall throws away everything up to the
      // '?'.
      EXPECT_EQ(url.rfind("http://crm/modules/PhoneCalls/callbacks/Generic.php?", 0), 0u) << r.name << ": " << url;
    }
    for (const auto& url : zoho) {
      EXPECT_EQ(url.rfind("http://zoho/phonebridge/v3/callnotify?", 0), 0u) << r.name << ": " << url;
    }
    // Equal maps mean the same ids, each with the same requests in the same order, so a repeated,
    // lost or additional request fails. For "14-park" there must be three ids, ending in .20, .22
    // and .23, with 3, 2 and 2 requests.
    EXPECT_EQ(ByCall(vtiger, "call_id"), ByCall(r.vtiger, "call_id")) << r.name << " (vtiger)";
    EXPECT_EQ(ByCall(zoho, "id"), ByCall(r.zoho, "id")) << r.name << " (Zoho)";
    // Catches what the requests cannot show: a call still held after its last event, even in rows
    // where nothing was sent.
    EXPECT_EQ(zoho_calls.Size(), 0u) << r.name << ": every call ended";
  }
}

}  // namespace
