// Redis stopped and started again under a live client: commands made while it is away are
// dropped without harm, and the client works again on its own once Redis is back.
#include <hiredis/hiredis.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "storage/redis/redis.h"

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string PeekGet(const std::string& key) {
  redisContext* c = redisConnect(Env("VELMORA_TEST_REDIS_HOST").c_str(),
                                 std::atoi(Env("VELMORA_TEST_REDIS_PORT").c_str()));
  auto* r = static_cast<redisReply*>(redisCommand(c, "GET %s", key.c_str()));
  std::string v = r && r->type == REDIS_REPLY_STRING ? std::string(r->str, r->len) : "<nil>";
  freeReplyObject(r);
  redisFree(c);
  return v;
}

int Services(const std::string& what) {
  std::string cmd = Env("VELMORA_SERVICES") + " " + what + " " + Env("VELMORA_TEST_SERVICES_DIR");
  return std::system(cmd.c_str());
}

TEST(RedisRestart, ClientReconnectsByItself) {
  if (Env("VELMORA_SERVICES").empty() || Env("VELMORA_TEST_SERVICES_DIR").empty()) {
    GTEST_SKIP() << "needs the private services of scripts/test";
  }
  std::string err;
  auto client = redis::Open(Env("VELMORA_TEST_REDIS_HOST"), Env("VELMORA_TEST_REDIS_PORT"), "", &err);
  ASSERT_EQ(err, "");
  redis::ExtensionSet(*client, "7001", "u", "192.0.2.1", "1");
  EXPECT_EQ(PeekGet("extension-contact-addr_delay-7001"), "192.0.2.1[1]\n");

  ASSERT_EQ(Services("redis-stop"), 0);
  auto start = std::chrono::steady_clock::now();
  redis::ExtensionSet(*client, "7001", "u", "192.0.2.2", "2");  // dropped silently
  redis::ExtensionDNDSet(*client, "7001", "yes");
  redis::ExtensionClean(*client);  // logs "get redis keys error", nothing else
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

  ASSERT_EQ(Services("redis-start"), 0);
  // No persistence: the restarted Redis is empty, and the very next command works.
  redis::ExtensionSet(*client, "7001", "u", "192.0.2.3", "3");
  EXPECT_EQ(PeekGet("extension-contact-addr_delay-7001"), "192.0.2.3[3]\n");
  redis::ExtensionDel(*client, "7001", "", "192.0.2.3", "");
  EXPECT_EQ(PeekGet("extension-contact-addr_delay-7001"), "");
}

}  // namespace
