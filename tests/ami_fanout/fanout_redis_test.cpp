// The do-not-disturb key that a SetDND user event switches, in the real Redis.
#include <hiredis/hiredis.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ami/extension_state.h"
#include "ami/fanout.h"
#include "storage/redis/redis.h"

namespace {

// Each test passes events to ami::fanoutEvent with a mirror built on one Redis client, then reads
// the key back over a second, plain hiredis connection, so the check does not go through the code
// under test. SetUp opens both from environment variables, an unset one reading as empty, and
// skips the test when the port is missing.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

class SetDNDTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Env("VELMORA_TEST_REDIS_PORT").empty()) GTEST_SKIP() << "no test Redis (run through scripts/test)";
    std::string err;
    client_ = redis::Open(Env("VELMORA_TEST_REDIS_HOST"), Env("VELMORA_TEST_REDIS_PORT"), "", &err);
    ASSERT_EQ(err, "");
    mirror_ = std::make_unique<ami::ExtensionMirror>(*client_);
    ctx_ = redisConnect(Env("VELMORA_TEST_REDIS_HOST").c_str(), std::atoi(Env("VELMORA_TEST_REDIS_PORT").c_str()));
    ASSERT_TRUE(ctx_ && !ctx_->err);
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when ctx_ is still null.
    if (ctx_) redisFree(ctx_);
  }
  // Any reply that is not a string comes back as "<nil>", a failed command as well as a missing
  // key.
  std::string Get(const std::string& key) {
    auto* r = static_cast<redisReply*>(redisCommand(ctx_, "GET %b", key.data(), key.size()));
    std::string v = r && r->type == REDIS_REPLY_STRING ? std::string(r->str, r->len) : "<nil>";
    freeReplyObject(r);
    return v;
  }
  redisContext* ctx_ = nullptr;
  // Declared before mirror_, which is built from *client_, so that the mirror is destroyed first.
  redis::ClientPtr client_;
  std::unique_ptr<ami::ExtensionMirror> mirror_;
};

TEST_F(SetDNDTest, DndStatusOneSetsYesAnythingElseDeletes) {
  struct Step {
    std::vector<std::pair<std::string, std::string>> extra;
    std::string want;
  };
  // The steps share one key, so their order matters: each "<nil>" step follows a "yes" step and
  // therefore proves a deletion.
  const std::vector<Step> steps = {
      {{{"DNDStatus", "1"}}, "yes"},
      {{{"DNDStatus", "0"}}, "<nil>"},
      {{{"dndstatus", "1"}}, "yes"},
      {{}, "<nil>"},
      {{{"DNDStatus", "1"}}, "yes"},
      {{{"DNDStatus", "yes"}}, "<nil>"},
  };
  for (const auto& step : steps) {
    ami::Event e;
    e.Set("Event", "UserEvent");
    e.Set("UserEvent", "SetDND");
    e.Set("Exten", "7301");
    for (const auto& [k, v] : step.extra) e.Set(k, v);
    auto push = ami::fanoutEvent(e, *mirror_);
    ASSERT_TRUE(push.has_value());
    EXPECT_EQ(push->event, "SetDND");
    EXPECT_EQ(e.Get("Event"), "SetDND");
    EXPECT_EQ(Get("extension-dnd-7301"), step.want) << push->json;
  }
}

TEST_F(SetDNDTest, WithoutExtensionNoKeyIsWritten) {
  ami::Event e;
  e.Set("Event", "UserEvent");
  e.Set("UserEvent", "SetDND");
  e.Set("DNDStatus", "1");
  ASSERT_TRUE(ami::fanoutEvent(e, *mirror_).has_value());
  // This is the name an empty extension would give; the status is 1, so only the missing Exten can
  // keep the key unwritten.
  EXPECT_EQ(Get("extension-dnd-"), "<nil>");
}

}  // namespace
