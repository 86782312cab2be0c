// handleAMI's cache writes against the real Redis, and the same through the whole chain:
// fake Asterisk -> client -> event listener -> Redis.
#include <hiredis/hiredis.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "ami/ami.h"
#include "ami/bridge.h"
#include "ami/consumers.h"
#include "ami/extension_state.h"
#include "fake_ami.h"
#include "storage/redis/redis.h"

namespace {

using namespace std::chrono_literals;

// An unset variable reads as "", so callers can test the result with empty() and no std::string is
// ever built from a null pointer.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A second connection straight through hiredis, apart from the client under test, so the checks
// read what the server holds and not what the tested code reports.
class Peek {
 public:
  Peek() { ctx_ = redisConnect(Env("VELMORA_TEST_REDIS_HOST").c_str(), std::atoi(Env("VELMORA_TEST_REDIS_PORT").c_str())); }
  ~Peek() { redisFree(ctx_); }
  // A missing key, a value that is not a string and a failed command all read as "<nil>", while a
  // key holding an empty string reads as "". The removal checks depend on telling these two apart.
  std::string Get(const std::string& key) {
    auto* r = static_cast<redisReply*>(redisCommand(ctx_, "GET %s", key.c_str()));
    std::string v = r && r->type == REDIS_REPLY_STRING ? std::string(r->str, r->len) : "<nil>";
    freeReplyObject(r);
    return v;
  }
  void FlushAll() { freeReplyObject(redisCommand(ctx_, "FLUSHALL")); }
  long long DbSize() {
    auto* r = static_cast<redisReply*>(redisCommand(ctx_, "DBSIZE"));
    // A failed command gives -1, so it cannot pass for an empty database.
    long long n = r ? r->integer : -1;
    freeReplyObject(r);
    return n;
  }

 private:
  redisContext* ctx_ = nullptr;
};

class HandleAmiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body is not run, so redis_ and mirror_ may stay
    // null here.
    if (Env("VELMORA_TEST_REDIS_PORT").empty()) GTEST_SKIP() << "no test Redis (run through scripts/test)";
    std::string err;
    redis_ = redis::Open(Env("VELMORA_TEST_REDIS_HOST"), Env("VELMORA_TEST_REDIS_PORT"), "", &err);
    ASSERT_EQ(err, "");
    mirror_ = std::make_unique<ami::ExtensionMirror>(*redis_);
    peek_.FlushAll();
  }
  // A null rtt leaves the RoundtripUsec header out, while "" sets it with an empty value; the
  // first and last cases of the address test differ in this. The endpoint is fixed, so the keys
  // read back end in 1001.
  static ami::Event Contact(const std::string& status, const std::string& uri, const char* rtt = nullptr) {
    ami::Event e;
    e.Set("Event", "ContactStatus");
    e.Set("EndpointName", "1001");
    e.Set("ContactStatus", status);
    e.Set("URI", uri);
    if (rtt) e.Set("RoundtripUsec", rtt);
    return e;
  }
  // Declared before mirror_, which is built on *redis_: members are destroyed in reverse order, so
  // the client outlives the mirror.
  redis::ClientPtr redis_;
  std::unique_ptr<ami::ExtensionMirror> mirror_;
  Peek peek_;
};

TEST_F(HandleAmiTest, ContactStatusWritesAndRemovesTheAddress) {
  struct Case {
    const char* name;
    std::string uri;
    const char* rtt;
    std::string want_addr_list;
    std::string want_rtt;
  };
  const Case cases[] = {
      {"port cut, missing round trip becomes 1000", "sip:1001@192.0.2.7:5060", nullptr, "192.0.2.7[1000]\n", "1000"},
      {"no port", "sip:1001@192.0.2.8", "345", "192.0.2.8[345]\n", "345"},
      {"two @: the middle piece", "sip:1001@192.0.2.9:5060@proxy", "1", "192.0.2.9[1]\n", "1"},
      {"empty round trip also becomes 1000", "sip:1001@192.0.2.10", "", "192.0.2.10[1000]\n", "1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the same keys, so a value left by the case before could otherwise satisfy
    // these checks.
    peek_.FlushAll();
    auto e = Contact("Reachable", c.uri, c.rtt);
    ami::handleAMI(e, *mirror_);
    EXPECT_EQ(peek_.Get("extension-contact-uri-1001"), c.uri);
    EXPECT_EQ(peek_.Get("extension-contact-roundtripusec-1001"), c.want_rtt);
    EXPECT_EQ(peek_.Get("extension-contact-addr_delay-1001"), c.want_addr_list);

    // Removal is not symmetric: the URI key disappears, but the address list key stays and holds
    // an empty string.
    auto removed = Contact("Removed", c.uri, c.rtt);
    ami::handleAMI(removed, *mirror_);
    EXPECT_EQ(peek_.Get("extension-contact-uri-1001"), "<nil>");
    EXPECT_EQ(peek_.Get("extension-contact-addr_delay-1001"), "");
  }
}

TEST_F(HandleAmiTest, OtherStatusesAddAndUriWithoutAtWritesNothing) {
  auto e = Contact("NonQualified", "sip:1001@192.0.2.7:5060", "0");
  ami::handleAMI(e, *mirror_);
  // A round trip of "0" is kept as it is; the default of 1000 replaces only a missing or empty
  // one.
  EXPECT_EQ(peek_.Get("extension-contact-addr_delay-1001"), "192.0.2.7[0]\n");
  peek_.FlushAll();
  auto bad = Contact("Reachable", "sip:1001-no-host");
  ami::handleAMI(bad, *mirror_);
  auto other = Contact("Reachable", "sip:1001@192.0.2.7");
  other.Set("Event", "contactstatus");  // exact comparison
  ami::handleAMI(other, *mirror_);
  // Counting keys over the whole database after both events catches a write under any name, not
  // just under the keys this test knows.
  EXPECT_EQ(peek_.DbSize(), 0);
}

TEST_F(HandleAmiTest, ExtensionStatusStoresTheRecord) {
  ami::Event e;
  e.Set("Event", "ExtensionStatus");
  e.Set("Exten", "1001");
  e.Set("Context", "ext-local");
  e.Set("Hint", "PJSIP/1001&Custom:DND1001,CustomPresence:1001");
  e.Set("Status", "1");
  e.Set("StatusText", "InUse");
  ami::handleAMI(e, *mirror_);
  EXPECT_EQ(peek_.Get("extension-status-1001"),
            R"({"event":"ExtensionStatus","extension":"1001","context":"ext-local",)"
            R"("hint":"PJSIP/1001\u0026Custom:DND1001,CustomPresence:1001","status":"1","statusText":"InUse"})");
}

TEST_F(HandleAmiTest, EventsFlowThroughTheChainIntoRedis) {
  testing_fake::FakeAmi fake;
  // The callbacks capture both counters by reference and the test thread polls them, hence
  // atomics, declared before the link so that they outlive it.
  std::atomic<int> connects{0};
  std::atomic<int> extra_calls{0};
  ami::ClientOptions o;
  o.reconnect_delay = 50ms;
  o.action_timeout = 2s;
  // What the application hands the routes: "not connected" until a client is attached.
  ami::ActionLink link;
  EXPECT_EQ(link.Send({{"Action", "Ping"}}).error, "not connected to asterisk");
  link.Attach(ami::StartAMIWith({"127.0.0.1", fake.PortText(), "admin", "secret"}, o, *mirror_,
                                [&](ami::ActionSender&) { ++connects; },
                                {[&](ami::Event& e) {
                                  if (e.Get("Event") == "ContactStatus") ++extra_calls;
                                }},
                                "CRM_none", std::make_shared<ami::Bridges>()));
  ASSERT_TRUE(fake.Wait("ready", 1));
  ASSERT_TRUE(fake.Event({{"Event", "ContactStatus"}, {"EndpointName", "1002"}, {"ContactStatus", "Reachable"},
                          {"URI", "sip:1002@198.51.100.4:5062"}, {"RoundtripUsec", "812"}}));
  ASSERT_TRUE(fake.Event({{"Event", "ExtensionStatus"}, {"Exten", "1002"}, {"Context", "c"},
                          {"Hint", "PJSIP/1002"}, {"Status", "0"}, {"StatusText", "Idle"}}));
  // Polls for up to 5 s (500 times 10 ms). The status event was sent last, so once its key exists
  // the contact key is read without a wait of its own, which holds only while writes land in event
  // order.
  for (int i = 0; i < 500 && peek_.Get("extension-status-1002") == "<nil>"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(peek_.Get("extension-contact-addr_delay-1002"), "198.51.100.4[812]\n");
  EXPECT_NE(peek_.Get("extension-status-1002"), "<nil>");
  for (int i = 0; i < 500 && extra_calls == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(extra_calls.load(), 1);
  EXPECT_EQ(connects.load(), 1);

  // The attached client answers actions from other threads meanwhile; detached, the link
  // answers as before any client.
  EXPECT_EQ(link.Send({{"Action", "Ping"}}).error, "");
  // Detaching hands the client to the caller still connected: the link refuses actions again,
  // while the client itself goes on answering them.
  auto client = link.Detach();
  EXPECT_EQ(link.Send({{"Action", "Ping"}}).error, "not connected to asterisk");
  EXPECT_EQ(client->Send({{"Action", "Ping"}}).error, "");
}

}  // namespace
