// The two CRM call feeds as the AMI message thread drives them: events in, requests at the
// fake CRM out, with the settings read from a private PBX root.
#include <functional>
#include <gtest/gtest.h>

#include <initializer_list>
#include <regex>

#include "ami/consumers.h"
#include "ami/vtiger_feed.h"
#include "ami/zoho_feed.h"
#include "crm_test_support.h"
#include "fake_crm_process.h"
#include "httpclient/httpclient.h"

namespace {

using crmtest::FakeCrm;
using crmtest::PbxRoot;
using Params = std::vector<std::pair<std::string, std::string>>;

// Takes an initializer list so that a test can write an event as its header lines. Headers are set
// in the order given, and one that is left out stays unset, which many cases below rely on.
ami::Event Ev(std::initializer_list<std::pair<std::string, std::string>> headers) {
  ami::Event e;
  for (const auto& [k, v] : headers) e.Set(k, v);
  return e;
}

// The feeds' CRM request engine, as velmora makes one.
httpclient::Engine& Crm() {
  // A function-local static is built on first use and then shared by all feed tests in the
  // process. It outlives the fixtures and their fake CRMs, so Pending() counts requests of the
  // whole process, not of one test.
  static httpclient::Engine engine(httpclient::Engine::Options{});
  return engine;
}

// One event through a feed whose state is `calls`; what it wrote to standard output.
template <class Calls>
std::string Captured(void (*feed)(ami::Event&, Calls&, httpclient::Engine&), Calls& calls, ami::Event& e) {
  // The capture is process-wide and gtest allows one stdout capturer at a time, so calls must not
  // be nested. The feed takes its event by mutable reference, hence the named events at the call
  // sites.
  testing::internal::CaptureStdout();
  feed(e, calls, Crm());
  return testing::internal::GetCapturedStdout();
}

std::string GetUrlLine(const std::string& out) {
  auto at = out.rfind("getURL = ");
  if (at == std::string::npos) return "<none>";
  return out.substr(at + 9, out.find('\n', at) - at - 9);
}

TEST(FeedText, CallDest) {
  // The name is what follows the first slash, up to the next dash or slash. A dash inside a
  // context therefore cuts early, giving "2002@from", and text without a slash gives an empty
  // name. No check is made that the result is a number, so "trunk" passes.
  const std::pair<const char*, const char*> cases[] = {
      {"PJSIP/1001-0000002a", "1001"}, {"SIP/trunk", "trunk"}, {"Local/2002@from-internal-0001;1", "2002@from"},
      {"PJSIP", ""}, {"", ""}, {"PJSIP/-x", ""}, {"DAHDI/i1/0301234-5", "i1"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ami::callDest(in), want) << in;
}

TEST(FeedText, ForwardDestination) {
  // The number may follow an equals sign, a colon or plain spaces, may be quoted either way, and
  // ends at a comma or space. A marker with nothing behind it gives the same empty result as a
  // text without the marker.
  const std::pair<const char*, const char*> cases[] = {
      {"FORWARD_DEST=3003", "3003"}, {"Set(FORWARD_DEST: +4930 ,x)", "+4930"}, {"x FORWARD_DEST  77,1", "77"},
      {"FORWARD_DEST", ""}, {"FORWARD_DEST= ", ""}, {"nothing", ""},
      {"SET VARIABLE FORWARD_DEST \"1002\"", "1002"}, {"SET VARIABLE FORWARD_DEST '1002'", "1002"},
      {"SET VARIABLE FORWARD_DEST 1002", "1002"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ami::forwardDestination(in), want) << in;
}

TEST(FeedText, OnlyRealNumbersNameAParty) {
  // What a channel name or Dial string stands for, and what counts as a number at all.
  const std::pair<const char*, const char*> channels[] = {
      {"PJSIP/1001-0000002a", "1001"}, {"PJSIP/1001", "1001"}, {"Local/1001@from-internal-00000000;1", "1001"},
      {"PJSIP/trunk-00000014", ""}, {"SIP/my-trunk-0001", ""}, {"PJSIP", ""}, {"", ""},
  };
  // Unlike callDest above, a channel that names a trunk gives an empty string here, and a Local
  // channel is cut at the @, so "1001" comes out rather than "1001@from".
  for (const auto& [in, want] : channels) EXPECT_EQ(ami::ChannelNumber(in), want) << in;
  // The technology prefix is optional, the part from @ on is dropped, and so are further
  // destinations after & and options after a comma. With "1002&1003" the first phone stands for
  // the call.
  const std::pair<const char*, const char*> dials[] = {
      {"5551234@trunk", "5551234"}, {"PJSIP/5551234@trunk", "5551234"}, {"1002", "1002"},
      {"1002&1003", "1002"}, {"1002,20", "1002"}, {"s@trunk", ""}, {"", ""},
  };
  for (const auto& [in, want] : dials) EXPECT_EQ(ami::DialStringNumber(in), want) << in;
  for (const char* yes : {"1001", "+4930123", "*411", "#12"}) EXPECT_TRUE(ami::IsPhoneNumber(yes)) << yes;
  // A lone plus sign has no digits, and inner spaces or an @ disqualify a text even when digits
  // are present. The placeholder "s" matters most, because dialplan contexts put it where a number
  // would be.
  for (const char* no : {"", "s", "+", "<unknown>", "Room 1001", "1001@wakeup", "trunk", "30 12"}) {
    EXPECT_FALSE(ami::IsPhoneNumber(no)) << no;
  }
}

TEST(FeedText, TraceBlockSortsNamesAndShowsCallDest) {
  // The headers are given out of alphabetical order on purpose: Exten comes first here and must
  // come last in the printed map.
  auto e = Ev({{"Exten", "1001"}, {"Event", "DialBegin"}, {"Channel", "PJSIP/1001-0000002a"}, {"CallerIDNum", "2001"}});
  std::string t = "before\n";
  ami::feedEventTrace(e, &t);
  ASSERT_EQ(t.substr(0, 7), "before\n");  // appended to what the buffer held
  t.erase(0, 7);
  // 43 equals signs, a space and the newline make the 45 characters compared.
  EXPECT_EQ(t.substr(0, 45), std::string(43, '=') + " \n");
  EXPECT_NE(t.find("event[] = map[CallerIDNum:2001 Channel:PJSIP/1001-0000002a Event:DialBegin Exten:1001]\n"),
            std::string::npos) << t;
  EXPECT_NE(t.find("\nevent = DialBegin\nAMIPushUrl = \nChannel = PJSIP/1001-0000002a\ncallDest = 1001\n"),
            std::string::npos) << t;
  std::string bare;
  // An event without a channel must leave the callDest line out altogether, not print it empty.
  ami::feedEventTrace(Ev({{"Event", "X"}}), &bare);
  EXPECT_EQ(bare.find("callDest"), std::string::npos);
}

// Gives each test its own settings root, fake CRM and call state, so call ids and request counts
// start afresh. The members are built before SetUp runs, which is why the fake's port is already
// known when the settings are written.
class VtigerFeed : public ::testing::Test {
 protected:
  void SetUp() override {
    // vtigerApiKey holds the name of the header and vtigerApiKeyValue its content. The tests look
    // the header up as "X-Api-Key" because FakeCrm::Header compares names exactly and the fake
    // records that spelling.
    root.WriteSettings({{"vtigerUrl", crm.Url()}, {"vtigerApiKey", "x-api-key"}, {"vtigerApiKeyValue", "s3cret"}});
  }
  PbxRoot root;
  FakeCrm crm;
  ami::CallBook calls;  // the feed's state, as its consumer in the chain holds it
};

// Runs the events in order through one shared call state, so the table is a sequence and not a set
// of independent cases. Call 1700.1, for example, is announced by the first entry, stays silent
// when a second phone rings, is transferred once and hung up once. Moving or removing an entry can
// change what later ones should send.
TEST_F(VtigerFeed, CallbackTable) {
  const std::string path = "/modules/PhoneCalls/callbacks/Generic.php";
  struct Case {
    const char* name;
    ami::Event event;
    Params want;  // empty: no callback
    Params first = {};  // a callback that must come before `want` (the start of a call first heard of)
  };
  // Direction follows the dialled side: a destination channel with a phone number makes the call
  // inbound, even from extension 2001, while a trunk destination makes it outbound and the number
  // comes from DialString.
  const Case cases[] = {
      {"dial with destination",
       Ev({{"Event", "DialBegin"}, {"Channel", "PJSIP/2001-0000002a"}, {"CallerIDNum", "2001"}, {"Exten", "s"},
           {"DestChannel", "PJSIP/1001-0000002b"}, {"DestCallerIDNum", "1001"}, {"Linkedid", "1700.1"}}),
       {{"from", "2001"}, {"to", "1001"}, {"event", "call_initiated"}, {"call_id", "1700.1"}, {"direction", "inbound"}}},
      {"the same call ringing another phone", Ev({{"Event", "DialBegin"}, {"Channel", "PJSIP/2001-0000002a"},
                                                  {"DestCallerIDNum", "1009"}, {"Linkedid", "1700.1"}}),
       {}},
      {"dial without channel (click-to-call)",
       Ev({{"Event", "DialBegin"}, {"DestChannel", "PJSIP/2001-1"}, {"DestConnectedLineNum", "0301234"},
           {"DestLinkedid", "1700.2"}}),
       {{"from", "2001"}, {"to", "0301234"}, {"event", "call_initiated"}, {"call_id", "1700.2"}, {"direction", "outbound"}}},
      {"dial out over a trunk",
       Ev({{"Event", "DialBegin"}, {"Channel", "PJSIP/2001-2"}, {"CallerIDNum", "2001"}, {"DestCallerIDNum", "s"},
           {"DestChannel", "PJSIP/trunk-3"}, {"DialString", "0309999@trunk"}, {"Linkedid", "1700.13"}}),
       {{"from", "2001"}, {"to", "0309999"}, {"event", "call_initiated"}, {"call_id", "1700.13"},
        {"direction", "outbound"}}},
      // A call first heard of when it is answered is started first, with the same pair.
      {"bridge, caller empty",
       Ev({{"Event", "BridgeEnter"}, {"Channel", "PJSIP/1001-0000002a"}, {"Linkedid", "1700.3"}}),
       {{"to", "1001"}, {"event", "call_connected"}, {"call_id", "1700.3"}},
       {{"to", "1001"}, {"event", "call_initiated"}, {"call_id", "1700.3"}, {"direction", "inbound"}}},
      {"bridge, both empty", Ev({{"Event", "BridgeEnter"}, {"Linkedid", "1700.4"}}),
       {{"event", "call_connected"}, {"call_id", "1700.4"}},
       {{"event", "call_initiated"}, {"call_id", "1700.4"}, {"direction", "inbound"}}},
      {"cdr with recording",
       Ev({{"Event", "Cdr"}, {"UniqueID", "1700.5"}, {"UserField", "https://rec.example.com/a b.wav?x=1&y=2"}}),
       {{"call_id", "1700.5"}, {"event", "call_recording"}, {"recordingurl", "https://rec.example.com/a b.wav?x=1&y=2"}}},
      {"cdr without recording", Ev({{"Event", "Cdr"}, {"UniqueID", "1700.6"}, {"UserField", ""}}), {}},
      {"cdr of no call", Ev({{"Event", "Cdr"}, {"UserField", "https://rec.example.com/x.wav"}}), {}},
      {"cdr of a wake-up call", Ev({{"Event", "Cdr"}, {"UniqueID", "1700.15"}, {"DestinationContext", "wakeup-dial"},
                                    {"UserField", "https://rec.example.com/w.wav"}}),
       {}},
      {"cdr with a non-web user field", Ev({{"Event", "Cdr"}, {"UniqueID", "1700.7"}, {"UserField", "ftp://x/y"}}), {}},
      {"transfer, even on a hang-up",
       Ev({{"Event", "HangupRequest"}, {"Command", "Set(FORWARD_DEST=3003)"}, {"Linkedid", "1700.1"}}),
       {{"call_id", "1700.1"}, {"event", "call_transfer"}, {"transferred_number", "3003"}}},
      {"the same forwarding again",
       Ev({{"Event", "AGIExecEnd"}, {"Command", "SET VARIABLE FORWARD_DEST \"3003\""}, {"Linkedid", "1700.1"}}), {}},
      {"transfer naming no number", Ev({{"Event", "UserEvent"}, {"Command", "FORWARD_DEST"}, {"Linkedid", "1700.9"}}),
       {}},
      {"hang-up request", Ev({{"Event", "HangupRequest"}, {"Linkedid", "1700.1"}}),
       {{"call_id", "1700.1"}, {"event", "call_hangup"}}},
      {"the other leg's hang-up request", Ev({{"Event", "HangupRequest"}, {"Linkedid", "1700.1"}}), {}},
      {"hang-up request of a call never announced", Ev({{"Event", "HangupRequest"}, {"Linkedid", "1700.10"}}), {}},
      {"wake-up call", Ev({{"Event", "DialBegin"}, {"DestChannel", "Local/1001@wakeup-dial-00000001;1"},
                           {"DestContext", "wakeup-dial"}, {"DestCallerIDNum", "*411"}, {"DestLinkedid", "1700.14"}}),
       {}},
      {"wake-up call answered", Ev({{"Event", "BridgeEnter"}, {"Channel", "PJSIP/1001-5"}, {"Linkedid", "1700.14"}}), {}},
      {"hang-up is not a hang-up request", Ev({{"Event", "Hangup"}, {"Linkedid", "1700.11"}}), {}},
      {"other events", Ev({{"Event", "Newstate"}, {"Channel", "PJSIP/1001-1"}, {"Linkedid", "1700.12"}}), {}},
  };
  // Running total of callbacks expected so far. The fake keeps its requests for the whole test, so
  // the list is compared by its full length.
  std::size_t sent = 0;
  // Copied because the feed needs a mutable event and the table is const.
  for (auto c : cases) {
    // An own copy taken before the feed runs, so that a change to the header would show in the
    // comparison below.
    const std::string exten(c.event.Get("Exten"));
    std::string out = Captured(&ami::phoneCalls, calls, c.event);
    EXPECT_EQ(c.event.Get("Exten"), exten) << c.name << ": the event is left as it came";
    EXPECT_NE(out.find("Exten = " + exten + "\n"), std::string::npos) << c.name;
    if (c.want.empty()) {
      EXPECT_EQ(GetUrlLine(out), "") << c.name;
      continue;
    }
    if (!c.first.empty()) {
      // Both requests of the event, in their call's order.
      auto got = crm.Wait(sent + 2);
      // ASSERT rather than EXPECT, because the next line indexes the list and a short one would be
      // read past its end.
      ASSERT_EQ(got.size(), sent + 2) << c.name;
      EXPECT_EQ(FakeCrm::Params(got[sent]), c.first) << c.name << ": " << got[sent]["target"];
      ++sent;
    }
    // Waiting for the new total makes the asynchronous request visible before it is checked. After
    // a case with `first`, both requests are already in, so the wait returns at once.
    auto got = crm.Wait(++sent);
    ASSERT_EQ(got.size(), sent) << c.name;
    EXPECT_EQ(got.back()["path"], path) << c.name;
    EXPECT_EQ(FakeCrm::Params(got.back()), c.want) << c.name << ": " << got.back()["target"];
    // The printed URL has to match the request target byte for byte, escapes included. When an
    // event sent two callbacks, the last printed URL belongs to the second.
    EXPECT_EQ(GetUrlLine(out), crm.Url() + got.back()["target"].get<std::string>()) << c.name;
    EXPECT_EQ(FakeCrm::Header(got.back(), "X-Api-Key"), "s3cret") << c.name;
  }
  // Catches a surplus callback from the silent cases at the end of the table, which no later wait
  // would notice.
  EXPECT_EQ(crm.Requests().size(), sent);
}

TEST_F(VtigerFeed, ValuesCannotAddOrCutParameters) {
  // A caller id that is no number is not sent as one: the channel's number stands in.
  auto e = Ev({{"Event", "DialBegin"}, {"CallerIDNum", "+49 30&to=666#frag \xC3\xA4"},
               {"Linkedid", "a&b=c #frag \xC3\xA4"}, {"Channel", "PJSIP/1001-1"}, {"DestChannel", "PJSIP/1002-2"}});
  // An unescaped & in the call id would start a new parameter and an unescaped # would cut off the
  // rest of the query. The fake decodes what it got, so an exact match of the whole list proves
  // that neither happened; the two bytes at the end are one UTF-8 letter.
  Captured(&ami::phoneCalls, calls, e);
  auto got = crm.Wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(FakeCrm::Params(got[0]),
            (Params{{"from", "1001"}, {"to", "1002"}, {"event", "call_initiated"}, {"call_id", "a&b=c #frag \xC3\xA4"},
                    {"direction", "inbound"}}));
}

TEST_F(VtigerFeed, BaseAddressIsUsedAsWritten) {
  root.WriteSettings({{"vtigerUrl", crm.Url() + "/crm/"}, {"vtigerApiKey", "k"}, {"vtigerApiKeyValue", "v"}});
  auto e = Ev({{"Event", "DialBegin"}, {"Channel", "PJSIP/1001-1"}, {"DestChannel", "PJSIP/1002-2"}, {"Linkedid", "base-1"}});
  Captured(&ami::phoneCalls, calls, e);
  auto got = crm.Wait(1);
  ASSERT_EQ(got.size(), 1u);
  // The setting ends in a slash and the feed's own path begins with one. The double slash shows
  // that the two are simply joined, without tidying the configured address.
  EXPECT_EQ(got[0]["path"], "/crm//modules/PhoneCalls/callbacks/Generic.php");
}

TEST_F(VtigerFeed, MissingSettingsSendNothing) {
  const std::pair<std::map<std::string, std::string>, const char*> cases[] = {
      {{{"vtigerApiKey", "k"}, {"vtigerApiKeyValue", "v"}}, "/etc/asterisk/corvana.conf not set vtigerUrl"},
      {{{"vtigerUrl", crm.Url()}}, "/etc/asterisk/corvana.conf not set ApiKey or ApiKeyValue"},
  };
  // Gives each event a new Linkedid, "missing-1" and then "missing-2". A call that is already
  // announced sends no second callback, so a repeated id could stay silent for the wrong reason.
  int call = 0;
  for (const auto& [settings, line] : cases) {
    root.WriteSettings(settings);
    auto e = Ev({{"Event", "DialBegin"}, {"Channel", "PJSIP/1001-1"}, {"DestChannel", "PJSIP/1002-2"},
                 {"Linkedid", "missing-" + std::to_string(++call)}});
    // Started before the feed and read after the wait below, since the message about the key can
    // be written by the engine thread once the feed has returned.
    testing::internal::CaptureStderr();
    std::string out = Captured(&ami::phoneCalls, calls, e);
    // The api key is attached on the engine thread: wait until it has dealt with the request.
    for (int i = 0; i < 500 && Crm().Pending() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The wait is bounded at 500 rounds of 10 ms, about 5 s, so a stuck request fails the test
    // instead of hanging it.
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_NE(out.find("event = DialBegin"), std::string::npos) << "trace lines come first";
  }
  root.RemoveSettings();
  auto e = Ev({{"Event", "DialBegin"}, {"Channel", "PJSIP/1001-1"}, {"DestChannel", "PJSIP/1002-2"}, {"Linkedid", "missing-9"}});
  std::string out = Captured(&ami::phoneCalls, calls, e);
  // With the settings file gone the feed does not get as far as the getURL line, unlike an event
  // that merely has nothing to send.
  EXPECT_EQ(GetUrlLine(out), "<none>");
  // Covers all three situations at once: no address, no key pair and no file.
  EXPECT_EQ(crm.Requests().size(), 0u);
}

TEST_F(VtigerFeed, BlackHoledCrmDoesNotHoldTheEventThread) {
  // From here on the fake accepts requests without answering them in time. Its control endpoints
  // still respond, and FakeCrm uses an engine of its own for them, so Wait is not queued behind
  // the held calls.
  crm.Configure({{"mode", "never"}});
  constexpr int kEvents = 40;
  for (int i = 0; i < kEvents; ++i) {
    // A separate call id per event is needed, as repeated dials of one call would give a single
    // callback.
    auto e = Ev({{"Event", "DialBegin"}, {"Channel", "PJSIP/1001-1"}, {"DestChannel", "PJSIP/1002-2"},
                 {"Linkedid", "bh-" + std::to_string(i)}});
    Captured(&ami::phoneCalls, calls, e);
  }
  // Each request is held for the full 10 s, yet all of them reach the CRM well within
  // that: the feed queued them all and no call waited for another.
  EXPECT_EQ(crm.Wait(kEvents, 8).size(), static_cast<std::size_t>(kEvents));
}

// The settings are kept parsed between events; any rewrite of the file, even one of the
// same size within the same clock tick (what a cache keyed on the modification time alone
// would miss), is seen by the very next event: its address, and its secret read when the
// request leaves.
TEST(FeedSettings, ARewriteIsSeenByTheNextEvent) {
  PbxRoot root;
  FakeCrm crm;
  // Hides the different state types of the two feeds behind one function, so that the same loop
  // can check both. The remaining fields say which settings to write and where the secret and path
  // should turn up.
  struct Feed {
    const char* name;
    std::function<void(ami::Event&)> consume;
    const char *url_key, *secret_key, *header, *path;
  };
  ami::CallBook vtiger_calls;
  ami::ZohoCalls zoho_calls;
  const Feed feeds[] = {
      {"vtiger", [&](ami::Event& e) { Captured(&ami::phoneCalls, vtiger_calls, e); }, "vtigerUrl", "vtigerApiKeyValue", "X-Api-Key",
       "/modules/PhoneCalls/callbacks/Generic.php"},
      {"zoho", [&](ami::Event& e) { Captured(&ami::callNotify, zoho_calls, e); }, "zohoUrl", "zohoAccessToken", "Authorization", "/phonebridge/v3/callnotify"},
  };
  std::size_t sent = 0;
  for (const Feed& f : feeds) {
    // The values are of equal length, so within one feed the rewritten file keeps its size from
    // round to round.
    for (const char* v : {"a", "b", "c", "d"}) {
      SCOPED_TRACE(std::string(f.name) + " " + v);
      // The same letter goes into the address and the secret, which lets the checks tell a stale
      // address from a stale secret.
      root.WriteSettings({{f.url_key, crm.Url() + "/" + v},
                          {"vtigerApiKey", "x-api-key"},
                          {f.secret_key, std::string("secret-") + v}});
      auto e = Ev({{"Event", "DialBegin"}, {"Channel", "PJSIP/1001-1"}, {"DestChannel", "PJSIP/1002-2"},
                   {"Linkedid", std::string("rewrite-") + f.name + v}});
      f.consume(e);
      // Must come before the next rewrite: the secret is read when the request leaves, so
      // rewriting too early could give this request the next round's secret.
      auto got = crm.Wait(++sent);
      ASSERT_EQ(got.size(), sent);
      EXPECT_EQ(got.back()["path"], std::string("/") + v + f.path);
      // A substring search, because Zoho's header carries "Bearer " in front of the token while
      // the vtiger header is the bare value.
      EXPECT_NE(FakeCrm::Header(got.back(), f.header).find(std::string("secret-") + v), std::string::npos);
    }
  }
}

// Holds one feed's settings, fake and call state for a test. Events should go through Notify,
// which keeps `sent` in step with the fake's list; a request sent around it would make the next
// count wrong.
class ZohoFeed : public ::testing::Test {
 protected:
  void SetUp() override { root.WriteSettings({{"zohoUrl", crm.Url()}, {"zohoAccessToken", "1000.tok"}}); }
  PbxRoot root;
  FakeCrm crm;
  ami::ZohoCalls calls;  // the feed's state, as its consumer in the chain holds it
  std::size_t sent = 0;

  // Feeds one event; returns the params of the notification it sent, or nullopt.
  std::optional<Params> Notify(ami::Event e, std::string* out = nullptr) {
    // The event is taken by value, so tests can pass temporaries or const events although the feed
    // wants a mutable one.
    std::string text = Captured(&ami::callNotify, calls, e);
    if (out) *out = text;
    // This feed prints no getURL line when it has nothing to send, so its absence is taken as
    // silence without waiting for the network.
    if (GetUrlLine(text) == "<none>") return std::nullopt;
    auto got = crm.Wait(++sent);
    // A URL was printed but the request count is wrong. The marker keeps that apart from nullopt,
    // which would pass as intended silence.
    if (got.size() != sent) return Params{{"<missing>", ""}};
    EXPECT_EQ(got.back()["path"], "/phonebridge/v3/callnotify");
    EXPECT_EQ(got.back()["method"], "POST");
    EXPECT_EQ(FakeCrm::Header(got.back(), "Authorization"), "Bearer 1000.tok");
    return FakeCrm::Params(got.back());
  }
};

TEST_F(ZohoFeed, ReceivedCallRingsAnswersAndEndsOnce) {
  const char* id = "zr-1";
  // A call from the trunk: every notification carries the one pair caller -> callee, from
  // whichever leg the event comes, and never the caller's name.
  auto ring = Notify(Ev({{"Event", "DialBegin"}, {"Context", "macro-stdexten"}, {"Linkedid", id},
                         {"Channel", "PJSIP/trunk-1"}, {"CallerIDNum", "0301234"}, {"CallerIDName", "Anna & Bob #1"},
                         {"DestChannel", "PJSIP/1001-2"}, {"DestConnectedLineNum", "0301234"},
                         {"DestCallerIDNum", "1001"}}));
  EXPECT_EQ(ring, (Params{{"type", "received"}, {"state", "ringing"}, {"id", id}, {"from", "0301234"}, {"to", "1001"}}));
  std::string out;
  // The callee's leg answers, so its headers are the other way round: 1001 is the caller id and
  // 0301234 the connected line. The feed has to keep the pair it learned when the call was
  // dialled.
  auto answer = Notify(Ev({{"Event", "BridgeEnter"}, {"Context", "from-internal"}, {"Linkedid", id},
                           {"Timestamp", "100.25"}, {"Channel", "PJSIP/1001-2"}, {"CallerIDNum", "1001"},
                           {"ConnectedLineNum", "0301234"}}),
                       &out);
  EXPECT_EQ(answer,
            (Params{{"type", "received"}, {"state", "answered"}, {"id", id}, {"from", "0301234"}, {"to", "1001"}}));
  EXPECT_NE(out.find("===Linkedid:zr-1   Timestamp:100.25===\n"), std::string::npos) << out;
  // The caller's leg enters the bridge too: the call was answered once.
  EXPECT_EQ(Notify(Ev({{"Event", "BridgeEnter"}, {"Context", "macro-stdexten"}, {"Linkedid", id},
                       {"Timestamp", "100.3"}, {"Exten", "s"}, {"CallerIDNum", "0301234"}})),
            std::nullopt);

  // No CallerIDNum is given here and the connected line is the callee, so both numbers must again
  // come from the stored call.
  auto ended = Notify(Ev({{"Event", "HangupRequest"}, {"Context", "macro-stdexten"}, {"Linkedid", id},
                          {"Timestamp", "142.9"}, {"ConnectedLineNum", "1001"}, {"CallerIDName", "Anna & Bob #1"}}),
                      &out);
  ASSERT_TRUE(ended.has_value());
  // Five common parameters plus start_time and duration, which come with the end of an answered
  // call.
  ASSERT_EQ(ended->size(), 7u);
  EXPECT_EQ((Params{ended->begin(), ended->begin() + 5}),
            (Params{{"type", "received"}, {"state", "ended"}, {"id", id}, {"from", "0301234"}, {"to", "1001"}}));
  EXPECT_EQ((*ended)[5].first, "start_time");
  // The feed runs on the real clock here, so only the format can be checked. ZohoState below
  // checks an exact time.
  EXPECT_TRUE(std::regex_match((*ended)[5].second, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << (*ended)[5].second;
  // 142.9 - 100.25 = 42.65 seconds, cut to 42.
  EXPECT_EQ((*ended)[6], (std::pair<std::string, std::string>{"duration", "42"}));
  EXPECT_NE(out.find("durationTime=42\n"), std::string::npos) << out;
  EXPECT_NE(out.find("startTimeStamp=100.250000\nendTimeStamp=142.900000\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("===Linkedid:zr-1"), std::string::npos) << "the stamp is forgotten once used";

  // The other channel's hang-up of the same call sends nothing more.
  EXPECT_EQ(Notify(Ev({{"Event", "HangupRequest"}, {"Context", "macro-stdexten"}, {"Linkedid", id},
                       {"Timestamp", "143.0"}})),
            std::nullopt);
  EXPECT_EQ(crm.Requests().size(), 3u);
}

TEST_F(ZohoFeed, DialedCallTakesTheDialledNumberAndAnswersOnce) {
  const char* id = "zd-1";
  // Inside the Gosub context every number header of the trunk leg reads "s".
  auto ring = Notify(Ev({{"Event", "DialBegin"}, {"Context", "macro-trunkdial-failover"}, {"Linkedid", id},
                         {"Channel", "PJSIP/1001-1"}, {"CallerIDNum", "1001"}, {"Exten", "s"},
                         {"DestChannel", "PJSIP/trunk-2"}, {"DestCallerIDNum", "s"}, {"DestConnectedLineNum", "1001"},
                         {"DialString", "0309999@trunk"}}));
  // DestCallerIDNum is "s" and the destination channel is a trunk, so neither names a number. The
  // callee comes from DialString, where "0309999@trunk" is cut to 0309999.
  EXPECT_EQ(ring, (Params{{"type", "dialed"}, {"state", "ringing"}, {"id", id}, {"from", "1001"}, {"to", "0309999"}}));
  auto answer = Notify(Ev({{"Event", "BridgeEnter"}, {"Context", "from-trunk"}, {"Priority", "1"}, {"Linkedid", id},
                           {"Timestamp", "10"}, {"CallerIDNum", "s"}, {"ConnectedLineNum", "1001"}}));
  // The context is now from-trunk and the caller id "s", yet type and numbers stay as the dial set
  // them.
  EXPECT_EQ(answer, (Params{{"type", "dialed"}, {"state", "answered"}, {"id", id}, {"from", "1001"}, {"to", "0309999"}}));
  EXPECT_EQ(Notify(Ev({{"Event", "BridgeEnter"}, {"Context", "macro-trunkdial-failover"}, {"Priority", "1"},
                       {"Linkedid", id}, {"Timestamp", "11"}})),
            std::nullopt);
  auto ended = Notify(Ev({{"Event", "HangupRequest"}, {"Context", "from-trunk"}, {"Linkedid", id},
                          {"Timestamp", "14.99"}, {"CallerIDNum", "s"}, {"ConnectedLineNum", "1001"}}));
  ASSERT_TRUE(ended && ended->size() == 7u);
  EXPECT_EQ((*ended)[0].second, "dialed");
  EXPECT_EQ((*ended)[1].second, "ended");
  EXPECT_EQ((*ended)[3].second, "1001");
  EXPECT_EQ((*ended)[4].second, "0309999");
  // 14.99 - 10 = 4.99, cut to 4. Had the second bridge event at 11 replaced the answer stamp, the
  // result would be 3.
  EXPECT_EQ((*ended)[6].second, "4");
}

TEST_F(ZohoFeed, UnansweredCallsEndMissedOrUnattended) {
  auto ring = Notify(Ev({{"Event", "DialBegin"}, {"Context", "macro-stdexten"}, {"Linkedid", "zm-1"},
                         {"Channel", "PJSIP/trunk-1"}, {"CallerIDNum", "0301234"}, {"DestChannel", "PJSIP/1001-2"},
                         {"DestCallerIDNum", "1001"}}));
  ASSERT_TRUE(ring.has_value());
  auto missed = Notify(Ev({{"Event", "HangupRequest"}, {"Context", "macro-stdexten"}, {"Linkedid", "zm-1"},
                           {"ConnectedLineNum", "0301234"}, {"CallerIDName", "Anna"}, {"Cause", "16"}}));
  // An unanswered received call ends with the five common parameters: no start time, no duration
  // and no status, even though the event carries a cause.
  EXPECT_EQ(missed,
            (Params{{"type", "received"}, {"state", "missed"}, {"id", "zm-1"}, {"from", "0301234"}, {"to", "1001"}}));

  ASSERT_TRUE(Notify(Ev({{"Event", "DialBegin"}, {"Context", "macro-trunkdial-failover"}, {"Linkedid", "zu-1"},
                         {"Channel", "PJSIP/1001-3"}, {"CallerIDNum", "1001"}, {"DestChannel", "PJSIP/trunk-4"},
                         {"DialString", "0309999@trunk"}})));
  auto busy = Notify(Ev({{"Event", "HangupRequest"}, {"Context", "macro-trunkdial-failover"}, {"Linkedid", "zu-1"},
                         {"CallerIDNum", "1001"}, {"ConnectedLineNum", "s"}, {"Cause", "17"}}));
  // An unanswered dialled call ends as unattended and adds a status taken from the hang-up cause,
  // here 17 for busy.
  EXPECT_EQ(busy, (Params{{"type", "dialed"}, {"state", "unattended"}, {"id", "zu-1"}, {"from", "1001"},
                          {"to", "0309999"}, {"status", "busy"}}));
}

TEST_F(ZohoFeed, UnknownCallsAndWakeupCallsSendNothing) {
  // The order matters for zw-1: its first event marks the call as a wake-up call through
  // DestContext. The later bridge and hang-up come from an ordinary context and must stay silent
  // because of what was remembered under that Linkedid.
  const ami::Event quiet[] = {
      Ev({{"Event", "HangupRequest"}, {"Context", "macro-stdexten"}, {"Linkedid", "never-announced"}}),
      Ev({{"Event", "DialBegin"}, {"DestChannel", "Local/1001@wakeup-dial-00000001;1"}, {"DestContext", "wakeup-dial"},
          {"DestCallerIDNum", "*411"}, {"DestLinkedid", "zw-1"}}),
      Ev({{"Event", "DialBegin"}, {"Context", "wakeup-dial"}, {"Channel", "Local/1001@wakeup-dial-00000001;2"},
          {"DestChannel", "PJSIP/1001-1"}, {"Linkedid", "zw-1"}}),
      Ev({{"Event", "BridgeEnter"}, {"Context", "from-internal"}, {"Channel", "PJSIP/1001-1"}, {"Linkedid", "zw-1"}}),
      Ev({{"Event", "HangupRequest"}, {"Context", "from-internal"}, {"Linkedid", "zw-1"}}),
      Ev({{"Event", "DialBegin"}, {"Context", "macro-stdexten"}}),  // no Linkedid: nothing to key the call by
      Ev({{"Event", "Hangup"}, {"Context", "macro-stdexten"}, {"Linkedid", "zo-2"}}),
  };
  for (const auto& e : quiet) EXPECT_EQ(Notify(e), std::nullopt) << e.Get("Event") << " " << e.Get("Context");
  // Also catches a request that was sent without its getURL line, which Notify would have reported
  // as silence.
  EXPECT_EQ(crm.Requests().size(), 0u);
}

TEST_F(ZohoFeed, WithoutZohoUrlNothingIsSentOrRecorded) {
  root.WriteSettings({{"zohoAccessToken", "t"}});
  testing::internal::CaptureStderr();
  // With an address set, an answer is enough to record a call not heard of before, as the
  // ZohoState tests show. That makes it a fair probe for whether anything is stored without one.
  EXPECT_EQ(Notify(Ev({{"Event", "BridgeEnter"}, {"Context", "macro-stdexten"}, {"Linkedid", "zn-1"},
                       {"Timestamp", "1"}})),
            std::nullopt);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("/etc/asterisk/corvana.conf not set zohoUrl"),
            std::string::npos);
  root.WriteSettings({{"zohoUrl", crm.Url()}, {"zohoAccessToken", "t"}});
  // The answer above was never recorded, so its hang-up is of an unknown call.
  EXPECT_EQ(Notify(Ev({{"Event", "HangupRequest"}, {"Context", "macro-stdexten"}, {"Linkedid", "zn-1"}})),
            std::nullopt);
  EXPECT_EQ(crm.Requests().size(), 0u);
}

// The state machine itself, with the clock in the test's hand.
class ZohoState : public ::testing::Test {
 protected:
  std::chrono::system_clock::time_point now = std::chrono::system_clock::from_time_t(1700000000);  // 2023-11-14 22:13:20 UTC
  // Reads `now` at each call, so a test moves time by changing the member. `now` is declared first
  // and therefore initialised before the object that may ask for it.
  ami::ZohoCalls calls{[this] { return now; }};
  std::string trace;

  // The last notification the event gives ("" for none).
  std::string Handle(ami::Event e) {
    // Handle returns the notifications instead of sending them, so these tests need neither a fake
    // CRM nor settings. One event may give more than one, and the trace text is appended to the
    // shared buffer.
    auto sent = calls.Handle(e, "http://z", &trace);
    return sent.empty() ? std::string() : sent.back().url;
  }
  std::string Answer(const char* id, const char* stamp) {
    return Handle(Ev({{"Event", "BridgeEnter"}, {"Context", "macro-stdexten"}, {"Linkedid", id}, {"Timestamp", stamp}}));
  }
  // The context can be chosen so that a test may hang up in one that differs from the dial.
  std::string Hangup(const char* id, const char* stamp, const char* context = "macro-stdexten") {
    return Handle(Ev({{"Event", "HangupRequest"}, {"Context", context}, {"Linkedid", id}, {"Timestamp", stamp}}));
  }
};

TEST_F(ZohoState, DurationFromAnswerAndHangupStamps) {
  // Columns are answer stamp, hang-up stamp, expected duration and a piece of the trace. 9999 is
  // sent when either stamp is empty, malformed, out of range or not a finite number. With 10 and
  // 9.5 the difference of -0.5 becomes 0 and not -1.
  const std::tuple<const char*, const char*, const char*, const char*> cases[] = {
      {"100.25", "142.9", "42", "durationTime=42"},
      {"1", "5.9", "4", "durationTime=4"},
      {"10", "9.5", "0", "durationTime=0"},  // cut towards zero
      {"", "5", "9999", "linkedid 或 timeStamp 为空"},
      {"5", "", "9999", "linkedid 或 timeStamp 为空"},
      {"abc", "5", "9999", "startTimeStamp转换出错: strconv.ParseFloat: parsing \"abc\": invalid syntax"},
      {"5", "1e999", "9999", "endTimeStamp转换出错"},
      {"5", "nan", "9999", "endTimeStamp转换出错"},
  };
  for (const auto& [start, end, want, line] : cases) {
    // The trace only grows, so text left from an earlier case could satisfy the search below.
    trace.clear();
    // Builds a separate call id from each pair of stamps, such as "d-10-9.5".
    std::string id = std::string("d-") + start + "-" + end;
    Answer(id.c_str(), start);
    std::string url = Hangup(id.c_str(), end);
    EXPECT_NE(url.find(std::string("&duration=") + want), std::string::npos) << start << " " << end << ": " << url;
    EXPECT_NE(trace.find(line), std::string::npos) << trace;
    // The call is dropped once ended, also when its duration could not be worked out.
    EXPECT_EQ(calls.Size(), 0u);
  }
}

TEST_F(ZohoState, StartTimeIsTheAnswerTimeInUtc) {
  EXPECT_EQ(ami::zohoTimeText(now), "2023-11-14 22:13:20");
  Answer("s-1", "1");
  // The clock is now at 22:14:35, so a start time taken at the hang-up would show. The duration is
  // independent of it: the stamps give 76 - 1 = 75.
  now += std::chrono::seconds(75);
  std::string url = Hangup("s-1", "76");
  // The space and the colons of the time must arrive percent-encoded, as %20 and %3A.
  EXPECT_NE(url.find("&start_time=2023-11-14%2022%3A13%3A20&duration=75"), std::string::npos) << url;
  EXPECT_NE(trace.find("startTime: 2023-11-14 22:13:20\n"), std::string::npos);
}

TEST_F(ZohoState, HangupCauseGivesTheUnattendedStatus) {
  // An empty cause and one without its own status, such as 19, both end as "noanswer".
  const std::pair<const char*, const char*> cases[] = {
      {"17", "busy"}, {"21", "rejected"}, {"1", "invalid"}, {"28", "invalid"}, {"19", "noanswer"}, {"", "noanswer"}};
  for (const auto& [cause, want] : cases) EXPECT_EQ(ami::zohoHangupStatus(cause), want) << cause;
}

TEST_F(ZohoState, CallsIdleForTwelveHoursAreForgotten) {
  Answer("old", "1");
  now += std::chrono::hours(11);
  Answer("young", "2");
  // "old" has now been idle for 12 h 2 min and "young" for 1 h 2 min, which puts one call on
  // either side of the limit.
  now += std::chrono::hours(1) + std::chrono::minutes(2);
  Handle(Ev({{"Event", "Newstate"}}));  // not one of the call's events: no sweep needed
  EXPECT_EQ(calls.Size(), 2u);
  // The id is unknown, so this event sends nothing and changes no call itself; the drop from 2 to
  // 1 comes from the sweep alone.
  Hangup("unknown", "5");  // any of them sweeps
  EXPECT_EQ(calls.Size(), 1u);
  EXPECT_EQ(Hangup("old", "5"), "");
  // Ends and removes "young", which leaves the state empty for the clock check that follows.
  EXPECT_NE(Hangup("young", "5"), "");
  // A clock stepped far back does not pin a call either.
  Answer("stepped", "1");
  // The call's last activity now lies 13 hours in the future. Comparing plain idle time would give
  // -13 h and keep it until the clock caught up, so a distance beyond the limit has to count in
  // this direction too.
  now -= std::chrono::hours(13);
  Hangup("unknown", "5");
  EXPECT_EQ(calls.Size(), 0u);
}

TEST_F(ZohoState, ReAnsweringKeepsTheKindAndTheStart) {
  // The trunk-dial context of the first event fixes the call as dialled, before any answer is
  // seen.
  Handle(Ev({{"Event", "DialBegin"}, {"Context", "macro-trunkdial-failover"}, {"Linkedid", "k"}}));
  // A later answer in the received context (say, a transfer) still ends a dialed call, and
  // the call lasted from its first answer.
  EXPECT_NE(Answer("k", "10"), "");
  now += std::chrono::seconds(5);
  // A second answer sends nothing and must leave both the stored stamp and the start time alone.
  EXPECT_EQ(Answer("k", "20"), "");
  std::string url = Hangup("k", "25", "macro-stdexten");
  // rfind with position 0 matches at the very start only, so it works as a prefix test.
  EXPECT_EQ(url.rfind("http://z/phonebridge/v3/callnotify?type=dialed&state=ended", 0), 0u) << url;
  // 25 - 10 = 15 from the first answer; the second would give 5. The start likewise stays at
  // 22:13:20 although the clock has moved on to 22:13:25.
  EXPECT_NE(url.find("22%3A13%3A20&duration=15"), std::string::npos) << url;
}

}  // namespace
