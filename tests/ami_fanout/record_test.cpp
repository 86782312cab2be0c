// The record layer: which header fills a field, which JSON key a field is written under,
// and how values are escaped.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "ami/bridge.h"
#include "ami/model/events.h"
#include "test_support.h"

namespace {

using ami::model::FindHeader;
using fanout_test::MakeEvent;

// In the case with three spellings, "CALLERIDNUM" sorts before "CallerIDNum" in the event. A
// search that took the first match without regard to case would return "upper", so the exact name
// has to be tried first. Folding covers letter case and nothing more: a longer name that begins
// with the field's name doesn't count.
TEST(HeaderMatching, ExactNameFirstThenAnyLetterCase) {
  struct Case {
    const char* what;
    ami::Event event;
    const char* field;
    const char* want;  // nullptr: no header fills the field
  };
  const std::vector<Case> cases = {
      {"exact", MakeEvent({{"CallerIDNum", "1001"}}), "CallerIDNum", "1001"},
      {"other case only", MakeEvent({{"CallerIdNum", "1002"}}), "CallerIDNum", "1002"},
      {"all lower case", MakeEvent({{"calleridnum", "1003"}}), "CallerIDNum", "1003"},
      {"exact wins over folded, whatever the byte order",
       MakeEvent({{"CALLERIDNUM", "upper"}, {"CallerIDNum", "exact"}, {"calleridnum", "lower"}}),
       "CallerIDNum", "exact"},
      {"a prefix is not a match", MakeEvent({{"CallerIDNumber", "x"}}), "CallerIDNum", nullptr},
      {"ConnectedLineNum does not fill CallerConnectedLineNum",
       MakeEvent({{"ConnectedLineNum", "x"}}), "CallerConnectedLineNum", nullptr},
      {"missing", MakeEvent({{"Channel", "x"}}), "Exten", nullptr},
  };
  for (const auto& c : cases) {
    auto got = FindHeader(c.event, c.field);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.what;
    } else {
      // Stops the test here when nothing was found, since the next line dereferences the result.
      ASSERT_TRUE(got) << c.what;
      EXPECT_EQ(*got, c.want) << c.what;
    }
  }
}

// Shows the three fates of a header: "accountid" fills AccountID despite its letter case, Severity
// has no field and disappears, and the absent RemoteAddress becomes "". Empty fields are still
// written, so a client finds the same keys in every push of a record.
TEST(HeaderMatching, DecodeFillsFieldsDropsUnknownHeadersLeavesMissingEmpty) {
  auto e = MakeEvent({{"Event", "SuccessfulAuth"}, {"accountid", "1001"}, {"Severity", "Informational"}});
  auto r = ami::model::Decode<ami::model::SuccessfulAuth>(e);
  EXPECT_EQ(r.Event, "SuccessfulAuth");
  EXPECT_EQ(r.AccountID, "1001");
  EXPECT_EQ(r.RemoteAddress, "");
  EXPECT_EQ(ami::model::EncodeJson(r),
            R"({"event":"SuccessfulAuth","accountID":"1001","remoteAddress":"","address":""})");
}

// The key of a field is its name with the first letter in lower case, except for the
// listed (record, field) pairs; field order is the order of the pushed object.
std::string KeyOf(const std::string& record, const std::string& field) {
  // In these records CallerIDNum and ConnectedLineNum are written with "Number" at the end. Dial
  // and WakeUpStatus are not in the set and keep the short form, for example "connectedLineNum".
  static const std::set<std::string> kNumberRecords = {
      "Hangup", "Newstate", "Meetme", "QueueCallerJoin", "QueueCallerLeave", "QueueCallerAbandon"};
  // Lowering just the first letter would turn DNDStatus into "dNDStatus" and AOR into "aOR", so
  // such names need an entry. The pair includes the record because the same field can differ
  // between records: Exten becomes "extension" in ExtensionStatus but "exten" in Hangup.
  static const std::map<std::pair<std::string, std::string>, std::string> kExceptions = {
      {{"ParkedCall", "ParkeeCallerIDNum"}, "parkeeCallerIDNumber"},
      {{"ParkedCall", "ParkeeConnectedLineNum"}, "parkeeConnectedLineNumber"},
      {{"ContactStatus", "URI"}, "url"},
      {{"ContactStatus", "AOR"}, "extension"},
      {{"MessageWaiting", "Mailbox"}, "mainbox"},
      {{"SetDND", "UserEvent"}, "event"},
      {{"SetDND", "DNDStatus"}, "dndStatus"},
      {{"ExtensionStatus", "Exten"}, "extension"},
      {{"BridgeEvent", "CallerIDNum"}, "callerIDNumber"},
      {{"BridgeEvent", "CallerConnectedLineNum"}, "callerConnectedLineNumber"},
      {{"BridgeEvent", "BridgeNumChannels"}, "bridgeNumberChannels"},
  };
  if (kNumberRecords.count(record)) {
    if (field == "CallerIDNum") return "callerIDNumber";
    if (field == "ConnectedLineNum") return "connectedLineNumber";
  }
  // Reached by the number records too, for their other fields. A pair without an entry falls
  // through to the general rule, so Hangup's Channel gives "channel".
  if (auto it = kExceptions.find({record, field}); it != kExceptions.end()) return it->second;
  std::string key = field;
  key[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(key[0])));
  return key;
}

// Takes the layout from the record's own description, which the test sets against keys worked out
// separately by KeyOf.
template <class R>
std::vector<std::pair<std::string, std::string>> Layout() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : R::Fields()) out.emplace_back(std::string(f.name), std::string(f.key));
  return out;
}

// Pins down the shape of the pushed objects. Vectors are compared element by element, so a field
// that is added, dropped, renamed or moved makes its record fail.
TEST(RecordLayout, FieldsInOrderWithTheirKeys) {
  struct Case {
    // Passed to KeyOf, so it must be spelled as in the tables there; a different spelling would
    // silently select the general rule.
    std::string record;
    std::vector<std::pair<std::string, std::string>> layout;
    std::vector<std::string> fields;
  };
  namespace m = ami::model;
  // The field names are written out by hand and not taken from Fields(), otherwise a change to a
  // record would change the expectation with it. Similar records differ in small ways:
  // QueueCallerJoin ends in Count, QueueCallerAbandon in HoldTime, and SetDND lists UserEvent,
  // which KeyOf maps to "event", where other records list Event.
  const std::vector<Case> cases = {
      {"Hangup", Layout<m::Hangup>(),
       {"AccountCode", "CallerIDName", "CallerIDNum", "Cause", "Causetxt", "Channel", "ChannelState",
        "ChannelStateDesc", "ConnectedLineName", "ConnectedLineNum", "Context", "Event", "Exten",
        "Linkedid", "Priority", "Privilege", "Timestamp", "Uniqueid"}},
      {"Dial", Layout<m::Dial>(),
       {"Event", "Channel", "ChannelState", "ChannelStateDesc", "CallerIDNum", "CallerIDName",
        "ConnectedLineNum", "ConnectedLineName", "AccountCode", "Context", "Exten", "Priority",
        "Uniqueid", "Linkedid", "DestChannel", "DestChannelState", "DestChannelStateDesc",
        "DestCallerIDNum", "DestCallerIDName", "DestConnectedLineNum", "DestConnectedLineName",
        "DestLanguage", "DestAccountCode", "DestContext", "DestExten", "DestPriority",
        "DestUniqueid", "DestLinkedid", "DialString", "Forward"}},
      {"Newstate", Layout<m::Newstate>(),
       {"AccountCode", "CallerIDName", "CallerIDNum", "Channel", "ChannelState", "ChannelStateDesc",
        "ConnectedLineName", "ConnectedLineNum", "Context", "Event", "Exten", "Language",
        "Linkedid", "Priority", "Privilege", "Timestamp", "Uniqueid"}},
      {"Meetme", Layout<m::Meetme>(),
       {"CallerIDName", "CallerIDNum", "Channel", "ChannelState", "ConnectedLineName",
        "ConnectedLineNum", "Duration", "Context", "Event", "Exten", "Meetme", "Priority",
        "Privilege", "Timestamp", "User", "Status"}},
      {"MeetmeEnd", Layout<m::MeetmeEnd>(), {"Event", "Meetme", "Timestamp"}},
      {"ParkedCall", Layout<m::ParkedCall>(),
       {"Event", "ParkeeCallerIDName", "ParkeeCallerIDNum", "ParkeeChannel", "ParkeeChannelState",
        "ParkeeChannelStateDesc", "ParkeeConnectedLineName", "ParkeeConnectedLineNum",
        "ParkeeContext", "ParkeeExten", "ParkeeLanguage", "ParkeeLinkedid", "ParkeePriority",
        "ParkeeUniqueid", "ParkerDialString", "ParkingDuration", "ParkingSpace", "ParkingTimeout",
        "Parkinglot"}},
      {"QueueCallerJoin", Layout<m::QueueCallerJoin>(),
       {"CallerIDName", "CallerIDNum", "Channel", "ConnectedLineName", "ConnectedLineNum", "Event",
        "Position", "Priority", "Queue", "Uniqueid", "Count"}},
      {"QueueCallerAbandon", Layout<m::QueueCallerAbandon>(),
       {"CallerIDName", "CallerIDNum", "Channel", "ConnectedLineName", "ConnectedLineNum", "Event",
        "Position", "Priority", "Queue", "Uniqueid", "HoldTime"}},
      {"QueueMember", Layout<m::QueueMember>(),
       {"Queue", "Name", "Location", "StateInterface", "Membership", "Penalty", "CallsTaken",
        "LastCall", "InCall", "Status", "Paused", "PausedReason"}},
      {"ContactStatus", Layout<m::ContactStatus>(),
       {"Event", "URI", "ContactStatus", "Address", "AOR", "RoundtripUsec"}},
      {"MessageWaiting", Layout<m::MessageWaiting>(), {"Event", "Extension", "New", "Old", "Mailbox"}},
      {"SuccessfulAuth", Layout<m::SuccessfulAuth>(), {"Event", "AccountID", "RemoteAddress", "Address"}},
      {"PresenceStateChange", Layout<m::PresenceStateChange>(),
       {"Event", "Status", "Message", "Presentity", "Extension", "DndStatus"}},
      {"SetDND", Layout<m::SetDND>(), {"Context", "Exten", "UserEvent", "DNDStatus"}},
      {"WakeUpStatus", Layout<m::WakeUpStatus>(), {"Status", "ResTime", "ConnectedLineName", "ConnectedLineNum"}},
      {"ExtensionStatus", Layout<m::ExtensionStatus>(), {"Event", "Exten", "Context", "Hint", "Status", "StatusText"}},
      {"BridgeEvent", Layout<ami::BridgeEvent>(),
       {"Event", "Channel", "ChannelState", "ChannelStateDesc", "CallerIDNum", "CallerIDName",
        "CallerConnectedLineNum", "CallerConnectedLineName", "BridgeType", "BridgeNumChannels",
        "Uniqueid"}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> want;
    // Pairs the name with its key, so ParkeeCallerIDNum of ParkedCall must appear next to
    // "parkeeCallerIDNumber".
    for (const auto& f : c.fields) want.emplace_back(f, KeyOf(c.record, f));
    EXPECT_EQ(c.layout, want) << c.record;
  }
}

// Values come from outside and may hold any bytes, yet the output must parse as JSON and contain
// no character that HTML would act on.
TEST(JsonText, EscapesForHtmlAndStaysValidForAnyBytes) {
  struct Case {
    std::string value;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"plain 1001", R"("plain 1001")"},
      {"<b>Tom & Jerry</b>", R"("\u003cb\u003eTom \u0026 Jerry\u003c/b\u003e")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {std::string("nul\0in", 6), R"("nul\u0000in")"},
      {"Zoë 张三 😀", "\"Zoë 张三 😀\""},
      {"\xff" "a\xc3", R"("\ufffda\ufffd")"},              // stray and truncated bytes
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                    // overlong "/"
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},          // a surrogate half
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
  };
  for (const auto& c : cases) {
    std::string out;
    // Appends to the string it is given, quotes included, which is why each case starts with an
    // empty one.
    ami::model::AppendJsonString(out, c.value);
    EXPECT_EQ(out, c.json) << c.value;
    // A second opinion independent of the expected text: the parser rejects bad syntax and bad
    // UTF-8 alike.
    EXPECT_TRUE(nlohmann::json::accept(out)) << out;
  }
}

TEST(JsonText, WholeMapInByteOrderAndLogForm) {
  auto e = MakeEvent({{"b", "2"}, {"Event", "UserEvent"}, {"A", "<1>"}, {"UserEvent", "Foo Bar"}});
  EXPECT_EQ(ami::model::EncodeMap(e),
            R"({"A":"\u003c1\u003e","Event":"UserEvent","UserEvent":"Foo Bar","b":"2"})");
  EXPECT_EQ(ami::model::FormatEvent(e), "map[A:<1> Event:UserEvent UserEvent:Foo Bar b:2]");
  // An empty map must still give a valid JSON object and not an empty string.
  EXPECT_EQ(ami::model::EncodeMap({}), "{}");
}

}  // namespace
