// The bridge table and the snapshots pushed as "CustomBridgeEvent".
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "ami/bridge.h"
#include "ami/consumers.h"
#include "test_support.h"

namespace {

using fanout_test::LogCapture;

// An empty channel leaves out the channel and caller headers, as create and destroy events need.
// Any other channel must have at least two characters, because its last two become the end of the
// caller number: "PJSIP/1002-02" gives "1002", taken from the "02" after the hyphen and not from
// the extension.
ami::Event Bridge(const std::string& kind, const std::string& id, const std::string& channel = "",
                  const std::string& type = "basic", const std::string& caller_name = "Alice") {
  ami::Event e;
  e.Set("Event", kind);
  e.Set("Privilege", "call,all");
  e.Set("BridgeUniqueid", id);
  e.Set("BridgeType", type);
  e.Set("BridgeTechnology", "simple_bridge");
  e.Set("BridgeNumChannels", kind == "BridgeEnter" ? "1" : "0");
  if (!channel.empty()) {
    e.Set("Channel", channel);
    e.Set("ChannelState", "6");
    e.Set("ChannelStateDesc", "Up");
    e.Set("CallerIDNum", "10" + channel.substr(channel.size() - 2));
    e.Set("CallerIDName", caller_name);
    // No record is expected to show this value: callerConnectedLineNumber comes from the header
    // CallerConnectedLineNum, so it stays empty in Record.
    e.Set("ConnectedLineNum", "2000");
    e.Set("Uniqueid", "u-" + channel);
  }
  return e;
}

// The JSON expected for an enter event built by Bridge with the same arguments, with the caller
// number derived by the same rule. Results are compared as whole strings, so the order of the
// fields matters. The names are pasted in without escaping, so pass only texts that JSON writes
// unchanged.
std::string Record(const std::string& channel, const std::string& caller_name = "Alice") {
  return R"({"event":"BridgeEnter","channel":")" + channel +
         R"(","channelState":"6","channelStateDesc":"Up","callerIDNumber":"10)" +
         channel.substr(channel.size() - 2) + R"(","callerIDName":")" + caller_name +
         R"(","callerConnectedLineNumber":"","callerConnectedLineName":"","bridgeType":"basic","bridgeNumberChannels":"1","uniqueid":"u-)" +
         channel + R"("})";
}

class BridgeTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so every test starts with an empty table.
  ami::Bridges bridges_;

  // Feeds the events and returns what each one asked to push ("-" for nothing).
  std::vector<std::string> Feed(const std::vector<ami::Event>& events) {
    std::vector<std::string> pushed;
    // "-" keeps an event that pushes nothing apart from one that pushes an empty table, which is
    // "{}".
    for (const auto& e : events) pushed.push_back(bridges_.Track(e).value_or("-"));
    return pushed;
  }
};

TEST_F(BridgeTest, CreateEnterEnterLeaveLeaveDestroy) {
  const std::string a = Record("PJSIP/1001-01"), b = Record("PJSIP/1002-02");
  // Creating a bridge pushes nothing, and the last leave keeps the bridge with an empty list; only
  // the destroy event takes its id out of the table.
  EXPECT_EQ(Feed({Bridge("BridgeCreate", "X"), Bridge("BridgeEnter", "X", "PJSIP/1001-01"),
                  Bridge("BridgeEnter", "X", "PJSIP/1002-02"), Bridge("BridgeLeave", "X", "PJSIP/1001-01"),
                  Bridge("BridgeLeave", "X", "PJSIP/1002-02"), Bridge("BridgeDestroy", "X")}),
            (std::vector<std::string>{"-", R"({"X":[)" + a + "]}", R"({"X":[)" + a + "," + b + "]}",
                                      R"({"X":[)" + b + "]}", R"({"X":[]})", "{}"}));
}

TEST_F(BridgeTest, LeaveRemovesTheFirstRecordOfTheChannelKeepingOrder) {
  const std::string a = Record("PJSIP/1001-01"), b = Record("PJSIP/1002-02"), c = Record("PJSIP/1003-03");
  struct Case {
    std::vector<std::string> enter;
    std::string leave;
    std::string want;
  };
  // In the third case 1001 enters twice with identical records, so only the order left behind,
  // 1002 before 1001, shows that the first one was removed. The last two cases match no channel,
  // one of them by letter case alone, and still push the unchanged list.
  const std::vector<Case> cases = {
      {{"PJSIP/1001-01", "PJSIP/1002-02", "PJSIP/1003-03"}, "PJSIP/1001-01", "[" + b + "," + c + "]"},
      {{"PJSIP/1001-01", "PJSIP/1002-02", "PJSIP/1003-03"}, "PJSIP/1002-02", "[" + a + "," + c + "]"},
      {{"PJSIP/1001-01", "PJSIP/1002-02", "PJSIP/1001-01"}, "PJSIP/1001-01", "[" + b + "," + a + "]"},
      {{"PJSIP/1001-01"}, "PJSIP/1009-09", "[" + a + "]"},
      {{"PJSIP/1001-01"}, "pjsip/1001-01", "[" + a + "]"},
  };
  for (const auto& c : cases) {
    // The cases share one table, so each has to start from an empty one.
    bridges_.Clear();
    bridges_.Track(Bridge("BridgeCreate", "X"));
    for (const auto& ch : c.enter) bridges_.Track(Bridge("BridgeEnter", "X", ch));
    EXPECT_EQ(bridges_.Track(Bridge("BridgeLeave", "X", c.leave)), R"({"X":)" + c.want + "}") << c.leave;
  }
}

TEST_F(BridgeTest, EventsOutsideBasicBridgesAreIgnoredEntirely) {
  Feed({Bridge("BridgeCreate", "X"), Bridge("BridgeEnter", "X", "PJSIP/1001-01")});
  const std::string before = bridges_.Json();
  // Bridge X exists and holds 1001-01, so most of these events would change the table if they were
  // taken. In the two entries with "conference" the type is still "basic": that word is the caller
  // name, and it alone makes the event ignored.
  const std::vector<ami::Event> ignored = {
      Bridge("BridgeCreate", "Y", "", "holding"),
      Bridge("BridgeEnter", "X", "PJSIP/1002-02", "Basic"),
      Bridge("BridgeEnter", "X", "PJSIP/1002-02", ""),
      Bridge("BridgeEnter", "X", "PJSIP/1002-02", "basic", "conference"),
      Bridge("BridgeLeave", "X", "PJSIP/1001-01", "basic", "conference"),
      Bridge("BridgeDestroy", "X", "", "stasis"),
      Bridge("BridgeMerge", "X"),
      Bridge("bridgeenter", "X", "PJSIP/1002-02"),
  };
  for (const auto& e : ignored) {
    // nullopt means that nothing is pushed at all, which is stricter than pushing a table that did
    // not change.
    EXPECT_EQ(bridges_.Track(e), std::nullopt) << ami::model::FormatEvent(e);
  }
  EXPECT_EQ(bridges_.Json(), before);
}

TEST_F(BridgeTest, UnknownBridgeWarnsAndStillPushesTheUnchangedTable) {
  bridges_.Track(Bridge("BridgeCreate", "X"));
  LogCapture log;
  EXPECT_EQ(bridges_.Track(Bridge("BridgeEnter", "old-1", "PJSIP/1001-01")), R"({"X":[]})");
  EXPECT_EQ(bridges_.Track(Bridge("BridgeLeave", "old-2", "PJSIP/1001-01")), R"({"X":[]})");
  // Destroying an unknown bridge pushes the table like the other two events but logs nothing,
  // which the search for "old-3" below confirms.
  EXPECT_EQ(bridges_.Track(Bridge("BridgeDestroy", "old-3")), R"({"X":[]})");
  const std::string text = log.Text();
  EXPECT_NE(text.find("BridgeEnter add failure id: old-1 on load"), std::string::npos) << text;
  EXPECT_NE(text.find("BridgeLeave remove failure id: old-2 on load"), std::string::npos) << text;
  EXPECT_EQ(text.find("old-3"), std::string::npos) << text;
  EXPECT_TRUE(fanout_test::HasWarning(text)) << text;
}

TEST_F(BridgeTest, CreateReplacesClearEmptiesSnapshotsAreCopies) {
  Feed({Bridge("BridgeCreate", "b2"), Bridge("BridgeCreate", "a1"),
        Bridge("BridgeEnter", "b2", "PJSIP/1001-01"), Bridge("BridgeEnter", "a1", "PJSIP/1002-02")});
  const ami::BridgeSnapshot snap = bridges_.Snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap.at("b2").at(0).Channel, "PJSIP/1001-01");
  // The record itself keeps the bridge id even though its JSON leaves it out.
  EXPECT_EQ(snap.at("b2").at(0).BridgeUniqueid, "b2");
  EXPECT_EQ(snap.at("b2").at(0).String(), "channel: PJSIP/1001-01, uniqueid: u-PJSIP/1001-01\n");
  // Bridges are written in byte order of their ids; the id is never inside a record.
  const std::string json = bridges_.Json();
  EXPECT_EQ(json, R"({"a1":[)" + Record("PJSIP/1002-02") + R"(],"b2":[)" + Record("PJSIP/1001-01") + "]}");
  EXPECT_EQ(ami::EncodeBridgeSnapshot(snap), json);

  // Creating an id that already exists replaces its list with an empty one. The create pushes
  // nothing, so the loss of the record in b2 first shows in the push of the next destroy.
  EXPECT_EQ(bridges_.Track(Bridge("BridgeCreate", "b2")), std::nullopt);
  EXPECT_EQ(bridges_.Track(Bridge("BridgeDestroy", "a1")), R"({"b2":[]})");
  // The snapshot still holds the record that the table has since dropped, so it shares no state
  // with the table.
  EXPECT_EQ(snap.at("b2").size(), 1u);
  EXPECT_EQ(ami::EncodeBridgeSnapshot(snap), json);

  bridges_.Clear();
  EXPECT_EQ(bridges_.Json(), "{}");
  EXPECT_TRUE(bridges_.Snapshot().empty());
  Feed({Bridge("BridgeCreate", "c3")});
  // After Clear, b2 is an unknown bridge again, so this channel is not added and the push shows c3
  // alone.
  EXPECT_EQ(bridges_.Track(Bridge("BridgeEnter", "b2", "PJSIP/1001-01")), R"({"c3":[]})");
}

TEST_F(BridgeTest, HeadersOfOtherCaseAndHostileTextsEncodeSafely) {
  bridges_.Track(Bridge("BridgeCreate", "id\"<&>"));
  ami::Event e = Bridge("BridgeEnter", "id\"<&>", "PJSIP/1001-01", "basic", "</script>\n");
  // A header with the exact name wins over one that differs only in case, so "Up" and "1001" must
  // survive the lower-case variants set here.
  e.Set("channelstatedesc", "ignored: exact name present");
  e.Set("CallerConnectedLineNum", "3000");
  e.Set("calleridnum", "ignored too");
  auto json = bridges_.Track(e);
  ASSERT_TRUE(json.has_value());
  EXPECT_NE(json->find(R"({"id\"\u003c\u0026\u003e":[)"), std::string::npos) << *json;
  EXPECT_NE(json->find(R"("callerIDName":"\u003c/script\u003e\n")"), std::string::npos) << *json;
  EXPECT_NE(json->find(R"("channelStateDesc":"Up")"), std::string::npos) << *json;
  EXPECT_NE(json->find(R"("callerIDNumber":"1001")"), std::string::npos) << *json;
  EXPECT_NE(json->find(R"("callerConnectedLineNumber":"3000")"), std::string::npos) << *json;
  // Without the exact names the lower-case ones are used. The count of 2 at the end shows that
  // both the bridge id and the channel were found this way.
  ami::Event lower;
  lower.Set("Event", "BridgeEnter");
  lower.Set("BridgeType", "basic");
  lower.Set("bridgeuniqueid", "id\"<&>");
  lower.Set("channel", "PJSIP/1005-05");
  ASSERT_TRUE(bridges_.Track(lower).has_value());
  EXPECT_EQ(bridges_.Snapshot().at("id\"<&>").size(), 2u);
}

TEST_F(BridgeTest, NoChangeFallsBetweenAWelcomesSnapshotAndItsSend) {
  // A change arriving while a new client is being welcomed waits until the snapshot is
  // sent; its broadcast then follows the snapshot, never precedes an older one.
  std::promise<void> inside, release;
  std::string sent;
  auto welcome = std::async(std::launch::async, [&] {
    bridges_.SendWelcome([&](std::string_view event, std::string_view json) {
      sent = std::string(event) + " " + std::string(json);
      inside.set_value();
      release.get_future().wait();
    });
  });
  inside.get_future().wait();
  auto change = std::async(std::launch::async, [&] {
    ami::Event create = Bridge("BridgeCreate", "W");
    // With a null broadcast the table changes but nothing is pushed; this test only needs to know
    // when the change gets through.
    bridges_.Handle(create, nullptr);
  });
  // A timeout is the wanted result: the change must still be waiting while the callback has not
  // returned.
  EXPECT_EQ(change.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // This has to come before welcome.get(), which would otherwise wait forever for a callback that
  // is itself waiting for the release.
  release.set_value();
  welcome.get();
  EXPECT_EQ(change.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(sent, "CustomBridgeEvent {}");
  EXPECT_EQ(bridges_.Json(), R"({"W":[]})");
}

// Browsers join while bridge events stream in, as the Socket.IO server sees them: a client
// is on the broadcast list first, then gets its welcome. Every state the table passes
// through is distinct here (channels enter, and from the third on the oldest leaves after
// each), so each message a client gets names one moment of the stream; none may be older
// than one it already has, and the last is the table's final state.
TEST_F(BridgeTest, AWelcomeIsNeverOlderThanAChangeAlreadyPushedToThatClient) {
  // The seed differs in each run and is printed with a failure, so that the pauses and yields of a
  // failing run can be drawn again.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  // Clients keep what they got as hashes of the JSON: thousands of snapshots each.
  const auto hash = [](std::string_view json) { return std::hash<std::string_view>{}(json); };
  struct Client {
    std::mutex mu;
    std::vector<std::size_t> inbox;
    void Take(std::size_t h) {
      std::lock_guard lock(mu);
      inbox.push_back(h);
    }
  };
  std::mutex hub_mu;
  std::vector<std::shared_ptr<Client>> joined;
  // Each pushed state in push order (pushes happen one at a time, in the bridge step).
  std::map<std::size_t, int> moment = {{hash("{}"), 0}, {hash(R"({"X":[]})"), 0}};
  int pushes = 0;
  const ami::BroadcastFn broadcast = [&](std::string_view, std::string_view json) {
    const std::size_t h = hash(json);
    moment.emplace(h, ++pushes);
    // hub_mu guards the list and each client's own mutex guards its inbox, since a broadcast and
    // that client's welcome may write to it from different threads.
    std::lock_guard lock(hub_mu);
    for (auto& c : joined) c->Take(h);
  };
  const auto channel = [](int n) {
    char name[32];
    // The number is padded to a fixed width and ends in two digits, as Bridge needs: 7 gives
    // "PJSIP/000007-07".
    std::snprintf(name, sizeof name, "PJSIP/%06d-%02d", n, n % 100);
    return std::string(name);
  };

  constexpr int kEnters = 2000;
  std::thread stream([&] {
    bridges_.Handle(Bridge("BridgeCreate", "X"), broadcast);
    for (int n = 0; n < kEnters; ++n) {
      bridges_.Handle(Bridge("BridgeEnter", "X", channel(n)), broadcast);
      // From the third enter on the table goes from three channels back to two: at n = 2 it holds
      // 0, 1 and 2, then 1 and 2. The whole stream makes 2000 + 1998 = 3998 pushes and ends with
      // channels 1998 and 1999.
      if (n >= 2) bridges_.Handle(Bridge("BridgeLeave", "X", channel(n - 2)), broadcast);
    }
  });
  std::vector<std::thread> joiners;
  for (int t = 0; t < 3; ++t) {
    joiners.emplace_back([&, t] {
      // Each thread has its own engine, because a shared mt19937 would need a lock, and its own
      // seed, so that the threads pause differently.
      std::mt19937 rng(seed + t);
      for (int j = 0; j < 100; ++j) {
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 100));
        auto client = std::make_shared<Client>();
        {
          std::lock_guard lock(hub_mu);
          // The client joins the list before its welcome. The other way round, a change pushed
          // between the two steps would never reach it. This order means that a broadcast may
          // arrive ahead of the welcome, which is the case the test watches.
          joined.push_back(client);
        }
        bridges_.SendWelcome([&](std::string_view, std::string_view json) {
          // A real send takes a while: long enough for a change to slip in, were it not held off.
          for (unsigned k = rng() % 4; k > 0; --k) std::this_thread::yield();
          client->Take(hash(json));
        });
      }
    });
  }
  // Everything below reads the clients, the moments and the push count without locks, which is
  // sound only after all joiners and the stream have ended.
  for (auto& j : joiners) j.join();
  stream.join();

  const std::size_t final_state = hash(bridges_.Json());
  // The table's final state must be the last one pushed; at() throws if it was never pushed at
  // all.
  ASSERT_EQ(moment.at(final_state), pushes);
  for (std::size_t i = 0; i < joined.size(); ++i) {
    const auto& inbox = joined[i]->inbox;
    ASSERT_FALSE(inbox.empty()) << "client " << i;
    int last = -1;
    for (std::size_t m = 0; m < inbox.size(); ++m) {
      auto it = moment.find(inbox[m]);
      ASSERT_NE(it, moment.end()) << "client " << i << " got a state the table never had";
      // Equal moments are allowed, because a welcome may repeat the state a broadcast has just
      // delivered: 7 then 7 passes, 7 then 6 fails.
      ASSERT_GE(it->second, last) << "client " << i << ", message " << m << " is older than one before it";
      last = it->second;
    }
    // Early clients get the final state from the last broadcast, and one that joins after the
    // stream has ended gets it from its welcome.
    EXPECT_EQ(inbox.back(), final_state) << "client " << i;
  }
}

}  // namespace
