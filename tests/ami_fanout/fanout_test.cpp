// The fan-out catalogue: which AMI events are pushed, under which name, as which record,
// with which derived fields and side effects.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ami/fanout.h"
#include "ami/model/events.h"
#include "test_support.h"

namespace {

using fanout_test::LogCapture;
using fanout_test::MakeEvent;
using ordered = nlohmann::ordered_json;

// Reads the field names and JSON keys from the record itself, in declared order. The catalogue
// test therefore checks that values travel from header to key; it doesn't pin the names, because a
// renamed key would change both sides alike.
template <class R>
std::vector<std::pair<std::string, std::string>> Layout() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : R::Fields()) out.emplace_back(std::string(f.name), std::string(f.key));
  return out;
}

struct Row {
  std::string event;       // the AMI Event header
  std::string user_event;  // the UserEvent header, for the UserEvent rows
  std::string pushed;      // the Socket.IO event name
  std::vector<std::pair<std::string, std::string>> layout;
  std::vector<std::string> derived;  // fields whose value is not the header's
};

// Lists the fan-out as 26 rows: fourteen written out, then three dial, five meetme and four
// parking events that share a record within their group. A pushed name need not match its record's
// name: QueueCallerLeave uses the QueueCallerJoin record and QueueMemberStatus uses QueueMember.
std::vector<Row> Catalogue() {
  namespace m = ami::model;
  std::vector<Row> rows = {
      {"Hangup", "", "Hangup", Layout<m::Hangup>(), {}},
      {"Newstate", "", "Newstate", Layout<m::Newstate>(), {}},
      {"MeetmeEnd", "", "MeetmeEnd", Layout<m::MeetmeEnd>(), {}},
      {"ContactStatus", "", "ContactStatus", Layout<m::ContactStatus>(), {"Address"}},
      {"ExtensionStatus", "", "ExtensionStatus", Layout<m::ExtensionStatus>(), {}},
      {"MessageWaiting", "", "MessageWaiting", Layout<m::MessageWaiting>(), {"Extension"}},
      {"SuccessfulAuth", "", "SuccessfulAuth", Layout<m::SuccessfulAuth>(), {"Address"}},
      {"QueueCallerJoin", "", "QueueCallerJoin", Layout<m::QueueCallerJoin>(), {}},
      {"QueueCallerLeave", "", "QueueCallerLeave", Layout<m::QueueCallerJoin>(), {}},
      {"QueueCallerAbandon", "", "QueueCallerAbandon", Layout<m::QueueCallerAbandon>(), {}},
      {"QueueMemberStatus", "", "QueueMemberStatus", Layout<m::QueueMember>(), {}},
      {"PresenceStateChange", "", "PresenceStateChange", Layout<m::PresenceStateChange>(),
       {"Extension", "DndStatus"}},
      {"UserEvent", "SetDND", "SetDND", Layout<m::SetDND>(), {}},
      {"UserEvent", "WakeUpStatus", "WakeUpStatus", Layout<m::WakeUpStatus>(), {}},
  };
  for (const char* e : {"DialBegin", "DialState", "DialEnd"}) rows.push_back({e, "", e, Layout<m::Dial>(), {}});
  for (const char* e : {"MeetmeJoin", "MeetmeLeave", "MeetmeMute", "MeetmeTalking", "MeetmeTalkRequest"}) {
    rows.push_back({e, "", e, Layout<m::Meetme>(), {}});
  }
  for (const char* e : {"ParkedCall", "UnParkedCall", "ParkedCallGiveUp", "ParkedCallTimeOut"}) {
    rows.push_back({e, "", e, Layout<m::ParkedCall>(), {}});
  }
  return rows;
}

// Every row: an event carrying a distinct value for each field (some in other letter case,
// some with HTML characters) plus headers no record has; the push must carry exactly the
// record's keys in order, each with its header's value.
TEST(Fanout, EveryCatalogueRowPushesItsRecord) {
  for (const auto& row : Catalogue()) {
    ami::Event e;
    e.Set("Event", row.event);
    if (!row.user_event.empty()) e.Set("UserEvent", row.user_event);
    e.Set("SequenceNumber", "42");
    e.Set("File", "manager.c");
    std::map<std::string, std::string> want_value;
    int i = 0;
    for (const auto& [field, key] : row.layout) {
      // These fields must carry the pushed name, not a made-up value. For SetDND the UserEvent
      // header already holds it. Skipping them also keeps the loop from overwriting the headers
      // that select the row.
      if (field == "Event" || field == "UserEvent") {
        want_value[key] = row.pushed;
        continue;
      }
      // The name and the index make each value distinct, so a value landing under the wrong key is
      // noticed: the first Hangup field becomes "AccountCode<&>0".
      std::string value = field + "<&>" + std::to_string(i);
      // A mailbox with a single "@" lets the extension be derived from it, which is why that row
      // lists Extension as derived.
      if (field == "Mailbox") value = "1001@default";
      // Every third field arrives with its header name in upper case.
      std::string header = field;
      // Picks indexes 1, 4, 7 and so on; for Hangup these begin with CALLERIDNAME and CAUSETXT.
      // The expected value stays filed under the JSON key, so the test passes only if headers are
      // matched without regard to case.
      if (i++ % 3 == 1) {
        for (auto& ch : header) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      }
      e.Set(header, value);
      want_value[key] = value;
    }
    auto push = ami::fanoutEvent(e);
    ASSERT_TRUE(push.has_value()) << row.event << " " << row.user_event;
    EXPECT_EQ(push->event, row.pushed);
    EXPECT_EQ(push->json.find_first_of("<>&"), std::string::npos) << push->json;
    // The ordered variant keeps keys as they appear in the text; the default nlohmann::json would
    // sort them and the order check below would mean nothing.
    auto got = ordered::parse(push->json);
    std::vector<std::string> keys;
    for (const auto& [k, v] : got.items()) keys.push_back(k);
    std::vector<std::string> want_keys;
    for (const auto& [field, key] : row.layout) want_keys.push_back(key);
    EXPECT_EQ(keys, want_keys) << row.pushed;
    for (const auto& [field, key] : row.layout) {
      if (std::find(row.derived.begin(), row.derived.end(), field) != row.derived.end()) continue;
      EXPECT_EQ(got[key], want_value[key]) << row.pushed << "." << key;
    }
  }
}

// Event names are compared exactly, so "hangup" and "HANGUP" are ignored. "Dial" and "QueueMember"
// name records, not events, and fail too. An ignored event keeps its Event header, and one with no
// headers at all is accepted without a push.
TEST(Fanout, EventsOutsideTheCatalogueAreIgnored) {
  for (const char* name : {"VarSet", "hangup", "HANGUP", "Dial", "BridgeEnter", "QueueMember", ""}) {
    auto e = MakeEvent({{"Event", name}, {"Channel", "PJSIP/1001-0001"}});
    EXPECT_FALSE(ami::fanoutEvent(e).has_value()) << name;
    EXPECT_EQ(e.Get("Event"), name);
  }
  ami::Event empty;
  EXPECT_FALSE(ami::fanoutEvent(empty).has_value());
}

// Derived fields: the header set, then the one pushed value it must give.
TEST(Fanout, DerivedFields) {
  // One case checks one key of the push. Some events appear twice, or carry a header that competes
  // with the derived value, to show which of the two wins.
  struct Case {
    ami::Event event;
    const char* key;
    const char* want;
  };
  // ContactStatus takes the text between a single "@" and the next ":", so "[fd00::1]:5060" gives
  // "[fd00"; with no "@" or with two, the Address header stands. SuccessfulAuth takes the third of
  // exactly four "/" parts, and otherwise the whole RemoteAddress, even over an Address header.
  // MessageWaiting takes the text before a single "@" and PresenceStateChange the text after a
  // single ":", both falling back on the Extension header. The dndStatus is "yes" for Status "dnd"
  // in that letter case; otherwise it is empty, whatever DndStatus header came in.
  const std::vector<Case> cases = {
      {MakeEvent({{"Event", "ContactStatus"}, {"URI", "sip:1001@192.168.1.20:5060"}}), "address", "192.168.1.20"},
      {MakeEvent({{"Event", "ContactStatus"}, {"URI", "sip:1001@host.example"}}), "address", "host.example"},
      {MakeEvent({{"Event", "ContactStatus"}, {"URI", "sip:1001@[fd00::1]:5060"}}), "address", "[fd00"},
      {MakeEvent({{"Event", "ContactStatus"}, {"URI", "sip:a@b@c"}, {"Address", "kept"}}), "address", "kept"},
      {MakeEvent({{"Event", "ContactStatus"}, {"URI", "sip:host"}}), "address", ""},
      {MakeEvent({{"Event", "SuccessfulAuth"}, {"RemoteAddress", "IPV4/UDP/10.0.0.5/5060"}}), "address", "10.0.0.5"},
      {MakeEvent({{"Event", "SuccessfulAuth"}, {"RemoteAddress", "IPV4/UDP/10.0.0.5"}}), "address", "IPV4/UDP/10.0.0.5"},
      {MakeEvent({{"Event", "SuccessfulAuth"}, {"RemoteAddress", "a/b/c/d/e"}, {"Address", "x"}}), "address", "a/b/c/d/e"},
      {MakeEvent({{"Event", "SuccessfulAuth"}}), "address", ""},
      {MakeEvent({{"Event", "MessageWaiting"}, {"Mailbox", "1001@default"}, {"Extension", "9"}}), "extension", "1001"},
      {MakeEvent({{"Event", "MessageWaiting"}, {"Mailbox", "1001"}, {"extension", "55"}}), "extension", "55"},
      {MakeEvent({{"Event", "MessageWaiting"}, {"Mailbox", "a@b@c"}, {"Extension", "77"}}), "extension", "77"},
      {MakeEvent({{"Event", "PresenceStateChange"}, {"Presentity", "CustomPresence:1001"}, {"Status", "dnd"}}), "extension", "1001"},
      {MakeEvent({{"Event", "PresenceStateChange"}, {"Presentity", "CustomPresence:1001"}, {"Status", "dnd"}}), "dndStatus", "yes"},
      {MakeEvent({{"Event", "PresenceStateChange"}, {"Presentity", "a:b:c"}, {"Extension", "9"}}), "extension", "9"},
      {MakeEvent({{"Event", "PresenceStateChange"}, {"Status", "DND"}}), "dndStatus", ""},
      {MakeEvent({{"Event", "PresenceStateChange"}, {"Status", "away"}, {"DndStatus", "yes"}}), "dndStatus", ""},
  };
  // Copies the case, because fanoutEvent takes an event it may change while the table is const.
  // The text for failure messages is made before the call and so shows the input.
  for (auto c : cases) {
    const std::string shown = ami::model::FormatEvent(c.event);
    auto push = ami::fanoutEvent(c.event);
    ASSERT_TRUE(push.has_value()) << shown;
    EXPECT_EQ(nlohmann::json::parse(push->json)[c.key], c.want) << shown;
  }
}

// With no "@" in the mailbox and no Extension header there is nobody to address, so the event is
// dropped. The warning holds the whole event, its headers in byte order of their names.
TEST(Fanout, MessageWaitingWithoutExtensionSendsNothingAndWarns) {
  LogCapture log;
  auto e = MakeEvent({{"Event", "MessageWaiting"}, {"Mailbox", "1001"}, {"New", "1"}});
  EXPECT_FALSE(ami::fanoutEvent(e).has_value());
  const std::string text = log.Text();
  EXPECT_TRUE(fanout_test::HasWarning(text)) << text;
  EXPECT_NE(text.find("MessageWaiting error map[Event:MessageWaiting Mailbox:1001 New:1]"),
            std::string::npos) << text;
}

// The log line is written in addition to the push, not in place of it.
TEST(Fanout, QueueCallerJoinLogsTheWholeEvent) {
  LogCapture log;
  auto e = MakeEvent({{"Event", "QueueCallerJoin"}, {"Queue", "support"}, {"Count", "1"}});
  ASSERT_TRUE(ami::fanoutEvent(e).has_value());
  EXPECT_NE(log.Text().find("status map[Count:1 Event:QueueCallerJoin Queue:support]"), std::string::npos)
      << log.Text();
}

// Known kinds are pushed under their own name as a fixed record; any other kind goes out as
// "UserEvent" with all its headers. Kinds are compared exactly, so "setdnd" counts as unknown, and
// so does a UserEvent without a kind.
TEST(Fanout, UserEventKindsAndTheRewriteLaterConsumersSee) {
  struct Case {
    ami::Event event;
    const char* pushed;
    const char* json;
    const char* event_after;
  };
  // In the first case the missing ConnectedLineName is still written, as "", while Privilege has
  // no field and is dropped. The Paging case keeps the header names as they arrived, sorted by
  // byte, which puts "zone" after the capitals.
  const std::vector<Case> cases = {
      {MakeEvent({{"Event", "UserEvent"}, {"UserEvent", "WakeUpStatus"}, {"Status", "answered"},
                  {"ResTime", "0700"}, {"ConnectedLineNum", "1001"}, {"Privilege", "user,all"}}),
       "WakeUpStatus",
       R"({"status":"answered","resTime":"0700","connectedLineName":"","connectedLineNum":"1001"})",
       "WakeUpStatus"},
      {MakeEvent({{"Event", "UserEvent"}, {"UserEvent", "SetDND"}, {"Context", "default"},
                  {"Exten", "1001"}, {"DNDStatus", "1"}}),
       "SetDND", R"({"context":"default","exten":"1001","event":"SetDND","dndStatus":"1"})", "SetDND"},
      {MakeEvent({{"Event", "UserEvent"}, {"UserEvent", "Paging"}, {"zone", "<lobby>"}, {"Group", "2"}}),
       "UserEvent", R"({"Event":"UserEvent","Group":"2","UserEvent":"Paging","zone":"\u003clobby\u003e"})",
       "UserEvent"},
      {MakeEvent({{"Event", "UserEvent"}, {"UserEvent", "setdnd"}}), "UserEvent",
       R"({"Event":"UserEvent","UserEvent":"setdnd"})", "UserEvent"},
      {MakeEvent({{"Event", "UserEvent"}}), "UserEvent", R"({"Event":"UserEvent"})", "UserEvent"},
  };
  for (auto c : cases) {
    auto push = ami::fanoutEvent(c.event);
    ASSERT_TRUE(push.has_value()) << c.pushed;
    EXPECT_EQ(push->event, c.pushed);
    EXPECT_EQ(push->json, c.json);
    // Checks the caller's event, not the push: for the known kinds fanoutEvent replaces Event with
    // the kind, and code that handles the same event afterwards sees that name.
    EXPECT_EQ(c.event.Get("Event"), c.event_after);
  }
}

// Dial keeps the short callerIDNum and connectedLineNum, where records such as Hangup write
// callerIDNumber and connectedLineNumber. The last two checks make sure the long names are not
// sent alongside the short ones.
TEST(Fanout, DialKeepsItsOwnKeyNames) {
  auto e = MakeEvent({{"Event", "DialBegin"}, {"CallerIDNum", "1001"}, {"ConnectedLineNum", "1002"},
                      {"DestCallerIDNum", "1002"}, {"DestConnectedLineNum", "1001"},
                      {"DialString", "1002"}});
  auto push = ami::fanoutEvent(e);
  ASSERT_TRUE(push.has_value());
  auto j = nlohmann::json::parse(push->json);
  EXPECT_EQ(j["callerIDNum"], "1001");
  EXPECT_EQ(j["connectedLineNum"], "1002");
  EXPECT_EQ(j["destCallerIDNum"], "1002");
  EXPECT_EQ(j["destConnectedLineNum"], "1001");
  EXPECT_FALSE(j.contains("callerIDNumber"));
  EXPECT_FALSE(j.contains("connectedLineNumber"));
}

}  // namespace
