// The start-up state sync against the fake Asterisk, the real Redis and the real MariaDB.
#include "status/status.h"

#include <hiredis/hiredis.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "ami/action/action.h"
#include "ami/bridge.h"
#include "ami/ami.h"
#include "../ami/fake_ami.h"
#include "ami/extension_state.h"
#include "storage/mysql/mysql.h"
#include "storage/redis/redis.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

// getenv gives null for an unset variable, and a std::string must not be built from null. Unset
// and empty therefore look the same to callers, which the skip check in SetUp relies on.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A separate hiredis connection of the test's own, so that expectations read what is really stored
// and not what the code under test reports. As a fixture member it is built before SetUp runs,
// even for a test that is then skipped. No command is sent in that case.
class Peek {
 public:
  Peek() { ctx_ = redisConnect(Env("VELMORA_TEST_REDIS_HOST").c_str(), std::atoi(Env("VELMORA_TEST_REDIS_PORT").c_str())); }
  ~Peek() { redisFree(ctx_); }
  std::string Get(const std::string& key) {
    auto* r = static_cast<redisReply*>(redisCommand(ctx_, "GET %s", key.c_str()));
    // A missing key yields "<nil>", which keeps it apart from a key stored with an empty value.
    // Copying by length keeps the whole value, line feeds included.
    std::string v = r && r->type == REDIS_REPLY_STRING ? std::string(r->str, r->len) : "<nil>";
    freeReplyObject(r);
    return v;
  }
  void Set(const std::string& key, const std::string& value) {
    // hiredis sends each %s as one argument, so keys and values with spaces need no quoting.
    freeReplyObject(redisCommand(ctx_, "SET %s %s", key.c_str(), value.c_str()));
  }
  // Wipes every database of the server, so these tests need a Redis instance of their own.
  void FlushAll() { freeReplyObject(redisCommand(ctx_, "FLUSHALL")); }
  long long DbSize() {
    auto* r = static_cast<redisReply*>(redisCommand(ctx_, "DBSIZE"));
    // Without a reply the result is -1, so a lost connection cannot pass for an empty database.
    long long n = r ? r->integer : -1;
    freeReplyObject(r);
    return n;
  }

 private:
  redisContext* ctx_ = nullptr;
};

// Port 0 selects the Unix socket from the environment. Any other port leaves the socket unset and
// goes by host and port, which lets a test aim at a dead one.
std::unique_ptr<mysql::Engine> TestDb(unsigned port = 0) {
  mysql::DataSource ds;
  ds.user = Env("VELMORA_TEST_MYSQL_USER");
  ds.password = Env("VELMORA_TEST_MYSQL_PASSWORD");
  ds.host = Env("VELMORA_TEST_MYSQL_HOST");
  ds.database = Env("VELMORA_TEST_MYSQL_DB");
  ds.charset = "utf8";
  if (port) {
    ds.port = port;  // nothing listens there
  } else {
    ds.unix_socket = Env("VELMORA_TEST_MYSQL_SOCKET");
  }
  auto db = std::make_unique<mysql::Engine>(ds);
  db->SetConnectTimeout(2);
  return db;
}

// Tests first script the fake and seed Redis, then call Connect, then Sync, and finally look at
// Redis through peek_. Each one starts from a flushed Redis and its own fake server.
class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so mirror_ and db_ stay null and the test body does not run.
    // TearDown still does, with no client attached to link_.
    if (Env("VELMORA_TEST_REDIS_PORT").empty() || Env("VELMORA_TEST_MYSQL_USER").empty()) {
      GTEST_SKIP() << "needs the private services of scripts/test";
    }
    std::string err;
    redis_ = redis::Open(Env("VELMORA_TEST_REDIS_HOST"), Env("VELMORA_TEST_REDIS_PORT"), "", &err);
    ASSERT_EQ(err, "");
    mirror_ = std::make_unique<ami::ExtensionMirror>(*redis_);
    db_ = TestDb();
    peek_.FlushAll();
  }
  // Runs before the members are destroyed, so the link is detached while the fake server and the
  // mirror given to the client still exist.
  void TearDown() override { link_.Detach(); }
  void Connect() {
    ami::ClientOptions o;
    o.reconnect_delay = 50ms;
    o.action_timeout = 1500ms;
    link_.Attach(ami::StartAMIWith({"127.0.0.1", fake_.PortText(), "admin", "secret"}, o, *mirror_, nullptr, {}, "",
                                   std::make_shared<ami::Bridges>()));
    ASSERT_TRUE(fake_.Wait("ready", 1));
    // The fake being ready does not yet mean that link_ can carry actions, so a Ping is repeated
    // until it returns no error. There are at most 200 tries with 10 ms pauses, about two seconds
    // plus the time spent in Send.
    for (int i = 0; i < 200 && link_.Send({{"Action", "Ping"}}).error != ""; ++i) std::this_thread::sleep_for(10ms);
  }
  // Counts the DBGet actions recorded by the fake whose Key matches. The comparison adds 0 or 1,
  // and an action without a Key counts as an empty key.
  int DbGetsFor(const std::string& key) {
    int n = 0;
    auto reply = fake_.Cmd({{"cmd", "actions"}, {"action", "DBGet"}});
    for (const auto& a : reply["actions"]) n += a.value("Key", "") == key;
    return n;
  }
  void Sync() { status::InitAsterisk(link_, *db_, *mirror_); }
  redis::ClientPtr redis_;
  std::unique_ptr<ami::ExtensionMirror> mirror_;
  std::unique_ptr<mysql::Engine> db_;
  testing_fake::FakeAmi fake_;
  // What the application hands the sync: "not connected" until Connect attaches a client.
  ami::ActionLink link_;
  Peek peek_;
};

TEST_F(SyncTest, RebuildsContactsDndAndDeviceStates) {
  ASSERT_TRUE(fake_.Ok({{"cmd", "contacts"},
                        {"list",
                         json::array({
                             {{"ObjectName", "1001;@a1"}, {"ViaAddr", "10.0.0.1"}, {"Uri", "sip:1001@192.0.2.7:5060"},
                              {"RoundtripUsec", "900"}},
                             {{"ObjectName", " 1001 ;@a2"}, {"ViaAddr", "10.0.0.2"},
                              {"Uri", "sip:1001@192.0.2.8@proxy"}, {"RoundtripUsec", ""}},
                             {{"ObjectName", "1002"}, {"ViaAddr", "10.0.0.3"}, {"URI", "sip:1002@host"},
                              {"roundtripusec", "5"}},
                             {{"ObjectName", "1003;@c"}, {"ViaAddr", "10.0.0.4"}, {"Uri", "sip:1003@192.0.2.9"},
                              {"RoundtripUsec", "7"}},
                             // The older form of some Asterisk versions: AOR "/" contact URI.
                             {{"ObjectName", "1004/sip:1004@192.0.2.11:5060"}, {"ViaAddr", "10.0.0.5"},
                              {"Uri", "sip:1004@192.0.2.11:5060"}, {"RoundtripUsec", "8"}},
                         })}}));
  ASSERT_TRUE(fake_.Ok({{"cmd", "db"}, {"key", "1001"}, {"value", "yes"}}));
  ASSERT_TRUE(fake_.Ok({{"cmd", "db"}, {"key", "1004"}, {"value", "1"}}));
  ASSERT_TRUE(fake_.Ok({{"cmd", "db"}, {"key", "1002"}, {"value", ""}}));
  // The first hint names two PJSIP devices before its comma and must give two records. 2000 has no
  // comma, 2001 has nothing before it and 2002 has only "P" there, so none of them gives a record.
  // In the last, "Custom:X" and the bare "PJSIP" are passed over and only PJSIP/2003 counts.
  ASSERT_TRUE(fake_.Ok({{"cmd", "hints"},
                        {"list",
                         json::array({
                             {{"Exten", "1001"}, {"Context", "ext-local"},
                              {"Hint", "PJSIP/1001&PJSIP/1003,CustomPresence:1001"}, {"Status", "0"},
                              {"StatusText", "Idle"}},
                             {{"Exten", "2000"}, {"Context", "ext"}, {"Hint", "PJSIP/2000"}, {"Status", "0"}},
                             {{"Exten", "2001"}, {"Context", "ext"}, {"Hint", ",PJSIP/2001"}, {"Status", "0"}},
                             {{"Exten", "2002"}, {"Context", "ext"}, {"Hint", "P,PJSIP/2002"}, {"Status", "0"}},
                             {{"Exten", "2003"}, {"Context", "ext"}, {"Hint", "Custom:X&PJSIP&PJSIP/2003,x"},
                              {"Status", "4"}, {"StatusText", "Unavailable"}},
                         })}}));
  // The first key belongs to an extension that Asterisk no longer lists and must go. The second
  // shows that the sync removes its own keys and does not flush the whole database.
  peek_.Set("extension-contact-uri-9999", "stale");
  peek_.Set("unrelated", "kept");
  Connect();
  Sync();

  EXPECT_EQ(peek_.Get("extension-contact-uri-9999"), "<nil>");
  EXPECT_EQ(peek_.Get("unrelated"), "kept");
  // Contacts: host of a one-"@" URI, else ViaAddr; later contact of 1001 overwrites uri/rtt.
  EXPECT_EQ(peek_.Get("extension-contact-addr_delay-1001"), "192.0.2.7[900]\n10.0.0.2[]\n");
  EXPECT_EQ(peek_.Get("extension-contact-uri-1001"), "sip:1001@192.0.2.8@proxy");
  // Empty, not "<nil>": the second contact's blank round trip was written over the 900 of the
  // first.
  EXPECT_EQ(peek_.Get("extension-contact-roundtripusec-1001"), "");
  EXPECT_EQ(peek_.Get("extension-contact-addr_delay-1002"), "host[5]\n");  // names matched without case
  EXPECT_EQ(peek_.Get("extension-contact-addr_delay-1003"), "192.0.2.9[7]\n");
  EXPECT_EQ(peek_.Get("extension-contact-addr_delay-1004"), "192.0.2.11[8]\n");
  EXPECT_EQ(peek_.Get("extension-dnd-1004"), "1");
  // DND: twice for 1001 (two contacts); empty value and missing entry write nothing.
  EXPECT_EQ(DbGetsFor("1001"), 2);
  EXPECT_EQ(peek_.Get("extension-dnd-1001"), "yes");
  EXPECT_EQ(peek_.Get("extension-dnd-1002"), "<nil>");
  EXPECT_EQ(peek_.Get("extension-dnd-1003"), "<nil>");
  // Device states: one record per PJSIP device before the ",", each with the whole hint.
  const std::string hint1001 = R"("hint":"PJSIP/1001\u0026PJSIP/1003,CustomPresence:1001")";
  EXPECT_NE(peek_.Get("extension-status-1001").find(hint1001), std::string::npos);
  EXPECT_NE(peek_.Get("extension-status-1003").find(hint1001), std::string::npos);
  // The record carries the device's own number, although the hint it came from belongs to 1001.
  EXPECT_NE(peek_.Get("extension-status-1003").find(R"("extension":"1003")"), std::string::npos);
  EXPECT_EQ(peek_.Get("extension-status-2000"), "<nil>");
  EXPECT_EQ(peek_.Get("extension-status-2001"), "<nil>");
  EXPECT_EQ(peek_.Get("extension-status-2002"), "<nil>");
  // This key would appear if the bare "PJSIP" were taken for a device with an empty name.
  EXPECT_EQ(peek_.Get("extension-status-"), "<nil>");
  EXPECT_EQ(peek_.Get("extension-status-2003"),
            R"({"event":"ExtensionStatus","extension":"2003","context":"ext",)"
            R"("hint":"Custom:X\u0026PJSIP\u0026PJSIP/2003,x","status":"4","statusText":"Unavailable"})");
}

// The database has to be tried before anything is cleared or asked for. Otherwise an outage would
// throw away a usable cache, so both the seeded key and the absence of a contact request are
// checked.
TEST_F(SyncTest, DatabaseDownLeavesTheCacheAlone) {
  db_ = TestDb(1);
  peek_.Set("extension-dnd-1001", "yes");
  Connect();
  Sync();
  EXPECT_EQ(peek_.Get("extension-dnd-1001"), "yes");
  EXPECT_EQ(fake_.Stats()["actions"].value("PJSIPShowContacts", 0), 0);
}

// The fake never answers the contact request, so the wait can end only through the client's action
// timeout. The old entries are already cleared by then, and the sync stops without asking for
// device states.
TEST_F(SyncTest, ContactListFailureLeavesTheCacheEmpty) {
  peek_.Set("extension-dnd-1001", "yes");
  ASSERT_TRUE(fake_.Ok({{"cmd", "on_action"}, {"action", "PJSIPShowContacts"}, {"silent", true}}));
  Connect();
  Sync();
  EXPECT_EQ(peek_.DbSize(), 0);
  EXPECT_EQ(fake_.Stats()["actions"].value("ExtensionStateList", 0), 0);
}

TEST_F(SyncTest, DeviceStateFailureKeepsContactsAndDnd) {
  ASSERT_TRUE(fake_.Ok({{"cmd", "contacts"},
                        {"list", json::array({{{"ObjectName", "1001;@a"}, {"Uri", "sip:1001@192.0.2.7"},
                                               {"RoundtripUsec", "1"}}})}}));
  ASSERT_TRUE(fake_.Ok({{"cmd", "db"}, {"key", "1001"}, {"value", "yes"}}));
  ASSERT_TRUE(fake_.Ok({{"cmd", "on_action"}, {"action", "ExtensionStateList"},
                        {"response", {{"Response", "Error"}, {"Message", "Permission denied"}}}}));
  Connect();
  std::string err;
  // Calling the wrapper directly first proves that the scripted refusal takes effect and that its
  // Message becomes the error text. Without this, the missing status key below could have another
  // cause.
  EXPECT_TRUE(action::ExtensionStateList(link_, &err).empty());
  EXPECT_EQ(err, "Permission denied");
  Sync();
  EXPECT_EQ(peek_.Get("extension-contact-addr_delay-1001"), "192.0.2.7[1]\n");
  EXPECT_EQ(peek_.Get("extension-dnd-1001"), "yes");
  EXPECT_EQ(peek_.Get("extension-status-1001"), "<nil>");
}

TEST_F(SyncTest, ActionWrappersReportErrors) {
  std::string err;
  // Before any client: every wrapper fails at once.
  EXPECT_EQ(action::DBGet(link_, "DND", "1001", &err), "");
  EXPECT_EQ(err, "not connected to asterisk");
  EXPECT_TRUE(action::PJSIPShowContacts(link_, &err).empty());
  EXPECT_EQ(err, "not connected to asterisk");

  Connect();
  EXPECT_EQ(action::DBGet(link_, "DND", "1001", &err), "");
  EXPECT_EQ(err, "Database entry not found");
  // A success without a DBGetResponse gives "" and no error.
  ASSERT_TRUE(fake_.Ok({{"cmd", "on_action"}, {"action", "DBGet"},
                        {"response", {{"Response", "Success"}, {"Message", "done"}}}}));
  // err still holds the text of the previous failure here, so the empty string expected next shows
  // that a successful call clears it.
  EXPECT_EQ(action::DBGet(link_, "DND", "1001", &err), "");
  EXPECT_EQ(err, "");
  EXPECT_EQ(action::ToString({"ContactList", "1001;@a", "10.0.0.1", "sip:1001@h", "5"}),
            R"({"Event":"ContactList","ObjectName":"1001;@a","ViaAddr":"10.0.0.1","Uri":"sip:1001@h","RoundtripUsec":"5"})");
}

}  // namespace
