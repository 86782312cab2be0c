// The panel's use of Redis: the plain reads of the mirror, and the last wake-up result of
// each room its owner keeps for it, against the real test Redis (started privately by
// scripts/test).
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "ami/event.h"
#include "api/admin/charpmslink/wakeup_results.h"
#include "storage/mysql/mysql.h"
#include "storage/redis/redis.h"

namespace {

// Checks, against a live Redis, reading several keys in one call and storing the last wake-up
// result of each room. The fixture connects using environment variables, builds the results object
// on that client and deletes a fixed set of keys before and after each test. The tests write
// through the client or feed events to RecordLast, then read the stored text back. An unset
// variable reads as an empty string, which the skip check relies on.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

class PanelRedisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body is not run, so client_ and results_ stay
    // null unused.
    if (Env("VELMORA_TEST_REDIS_PORT").empty()) GTEST_SKIP() << "no test Redis (run through scripts/test)";
    std::string err;
    client_ = redis::Open(Env("VELMORA_TEST_REDIS_HOST"), Env("VELMORA_TEST_REDIS_PORT"), "", &err);
    ASSERT_EQ(err, "");
    // The panel's shape needs no database.
    results_ = std::make_unique<charpmslink::WakeupResults>(db_, *client_);
    Clean();
  }
  void TearDown() override { Clean(); }
  // Uses its own connection, so it does not depend on client_. Only the listed keys are deleted: a
  // test that writes another key must add it here.
  static void Clean() {
    redisContext* ctx = redisConnect(Env("VELMORA_TEST_REDIS_HOST").c_str(), std::atoi(Env("VELMORA_TEST_REDIS_PORT").c_str()));
    ASSERT_TRUE(ctx && !ctx->err);
    freeReplyObject(redisCommand(ctx, "DEL velmora-panel-wakeup-7701 velmora-panel-wakeup-7702 "
                                      "velmora-panel-wakeup-7703 velmora-panel-test-a"));
    redisFree(ctx);
  }
  // Reads the room's value by raw key and through results_, and requires both to agree. This pins
  // the key prefix and shows that the stored text comes back unparsed.
  std::string Last(const std::string& room) {
    std::vector<std::string> out;
    EXPECT_EQ(redis::GetValues(*client_, {kPrefix + room}, &out), "");
    std::vector<std::string> asked;
    EXPECT_EQ(results_->Last({room}, &asked), "");
    EXPECT_EQ(asked, out);
    return out.at(0);
  }
  static constexpr const char* kPrefix = "velmora-panel-wakeup-";
  // Declared ahead of results_, which is built from it and *client_: members are destroyed in
  // reverse order, so results_ goes first.
  mysql::Engine db_{mysql::DataSource{}};
  redis::ClientPtr client_;
  std::unique_ptr<charpmslink::WakeupResults> results_;
};

TEST_F(PanelRedisTest, GetValuesAnswersOneTextPerKey) {
  ASSERT_EQ(redis::SetValue(*client_, "velmora-panel-test-a", "A\u00e9\n"), "");
  // The leftover entry shows that GetValues replaces the output instead of appending to it.
  std::vector<std::string> out{"stale"};
  ASSERT_EQ(redis::GetValues(*client_, {"velmora-panel-test-a", "velmora-panel-test-missing", "velmora-panel-test-a"}, &out), "");
  EXPECT_EQ(out, (std::vector<std::string>{"A\u00e9\n", "", "A\u00e9\n"}));
  ASSERT_EQ(redis::GetValues(*client_, {}, &out), "");
  EXPECT_TRUE(out.empty());
}

TEST_F(PanelRedisTest, WakeupResultIsKeptPerRoom) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string room;    // where the result lands ("" = nowhere)
    std::string result;
  } cases[] = {
      {{{"UserEvent", "WakeUpStatus"}, {"Exten", "7701"}, {"Status", "ANSWER"}, {"ResTime", "2026-12-15 06:15:40"}},
       "7701", "ANSWER"},
      // The dialplan's "s" extension: the room is the connected line.
      {{{"UserEvent", "WakeUpStatus"}, {"Exten", "s"}, {"ConnectedLineNum", "7702"}, {"Status", "NOANSWER"},
        {"ResTime", "2026-12-15 06:16:00"}},
       "7702", "NOANSWER"},
      {{{"UserEvent", "SetDND"}, {"Exten", "7703"}, {"Status", "BUSY"}}, "", ""},
      {{{"UserEvent", "WakeUpStatus"}, {"Status", "BUSY"}}, "", ""},
  };
  for (const auto& c : cases) {
    ami::Event event;
    event.Set("Event", "UserEvent");
    for (const auto& [name, value] : c.headers) event.Set(name, value);
    results_->RecordLast(event);
  }
  auto a = nlohmann::json::parse(Last("7701"));
  EXPECT_EQ(a, (nlohmann::json{{"result", "ANSWER"}, {"time", "2026-12-15 06:15:40"}}));
  EXPECT_EQ(nlohmann::json::parse(Last("7702"))["result"], "NOANSWER");
  // The 7703 event was a SetDND, so its BUSY must not be stored as a wake-up result.
  EXPECT_EQ(Last("7703"), "");

  // A later result replaces the earlier; one without a time gets the time it arrived.
  ami::Event later;
  later.Set("UserEvent", "WakeUpStatus");
  later.Set("Exten", "7701");
  later.Set("Status", "CHANUNAVAIL");
  results_->RecordLast(later);
  auto b = nlohmann::json::parse(Last("7701"));
  EXPECT_EQ(b["result"], "CHANUNAVAIL");
  // The fallback time looks like 2026/12/15T06:15:40, while a ResTime is kept as received, so a
  // stored time can have either form.
  EXPECT_TRUE(std::regex_match(b["time"].get<std::string>(), std::regex(R"(\d{4}/\d\d/\d\dT\d\d:\d\d:\d\d)")))
      << b.dump();
}

}  // namespace
