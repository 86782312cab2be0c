// The extension state cache against a real Redis (started privately by scripts/test).
#include <hiredis/hiredis.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "configs/config.h"
#include "storage/redis/redis.h"

namespace {

// Drives the extension state functions over one Redis connection and inspects the resulting raw
// keys over a second, so a wrong key name or value format shows up directly. The fixture empties
// the whole server before each of its tests, so they share no stored state. State is spread over
// several keys per extension: address list, contact URI, round trip, status record and DND flag.
// The last test uses no fixture and checks how opening a client fails when nothing answers.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A second, independent connection through which the tests look at what was written.
class Peek {
 public:
  // As a fixture member this is constructed before SetUp can skip the test. A failed redisConnect
  // is reported in the context, not thrown, so construction still completes.
  Peek() {
    ctx_ = redisConnect(Env("VELMORA_TEST_REDIS_HOST").c_str(), std::atoi(Env("VELMORA_TEST_REDIS_PORT").c_str()));
  }
  ~Peek() { redisFree(ctx_); }
  // nullopt-like: "<nil>" for a missing key.
  std::string Get(const std::string& key) {
    // %b takes a pointer and a length, so spaces, line breaks and NUL bytes in the key stay within
    // one argument.
    auto* r = static_cast<redisReply*>(redisCommand(ctx_, "GET %b", key.data(), key.size()));
    std::string v = r && r->type == REDIS_REPLY_STRING ? std::string(r->str, r->len) : "<nil>";
    freeReplyObject(r);
    return v;
  }
  void Set(const std::string& key, const std::string& value) {
    freeReplyObject(redisCommand(ctx_, "SET %b %b", key.data(), key.size(), value.data(), value.size()));
  }
  // Wipes every database on the server, so the tests must run against a Redis that holds nothing
  // else.
  void FlushAll() { freeReplyObject(redisCommand(ctx_, "FLUSHALL")); }
  long long DbSize() {
    auto* r = static_cast<redisReply*>(redisCommand(ctx_, "DBSIZE"));
    long long n = r ? r->integer : -1;
    freeReplyObject(r);
    return n;
  }

 private:
  redisContext* ctx_ = nullptr;
};

class RedisCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Env("VELMORA_TEST_REDIS_PORT").empty()) GTEST_SKIP() << "no test Redis (run through scripts/test)";
    std::string err;
    client_ = redis::Open(Env("VELMORA_TEST_REDIS_HOST"), Env("VELMORA_TEST_REDIS_PORT"), "", &err);
    ASSERT_EQ(err, "");
    peek_.FlushAll();
  }
  redis::ClientPtr client_;
  Peek peek_;
};

const std::string kList = "extension-contact-addr_delay-1001";

struct Step {
  bool add;  // ExtensionSet, else ExtensionDel
  std::string addr;
  std::string rtt;
};

struct ListCase {
  const char* name;
  std::vector<Step> steps;
  // "<nil>" means the key does not exist, while an empty string means it exists with no lines
  // left.
  std::string want_list;
  std::string want_rtt;  // "<nil>" when the contact was deleted last
};

TEST_F(RedisCacheTest, AddressListFollowsSubstringRules) {
  const std::vector<ListCase> cases = {
      {"first add", {{true, "192.0.2.7", "1000"}}, "192.0.2.7[1000]\n", "1000"},
      {"same address twice keeps first line, rtt key takes second",
       {{true, "192.0.2.7", "1000"}, {true, "192.0.2.7", "2500"}}, "192.0.2.7[1000]\n", "2500"},
      {"two addresses", {{true, "192.0.2.7", "1"}, {true, "198.51.100.2", "2"}},
       "192.0.2.7[1]\n198.51.100.2[2]\n", "2"},
      {"address inside a listed one is not added",
       {{true, "192.0.2.10", "1"}, {true, "192.0.2.1", "2"}}, "192.0.2.10[1]\n", "2"},
      {"empty address never added", {{true, "", "5"}}, "<nil>", "5"},
      {"del removes the line, keeps the closing line feed",
       {{true, "192.0.2.7", "1"}, {true, "198.51.100.2", "2"}, {false, "192.0.2.7", ""}},
       "198.51.100.2[2]\n", "<nil>"},
      {"del removes longer addresses containing it",
       {{true, "192.0.2.10", "1"}, {true, "198.51.100.2", "2"}, {false, "192.0.2.1", ""}},
       "198.51.100.2[2]\n", "<nil>"},
      {"del of the last line leaves an empty list",
       {{true, "192.0.2.7", "1"}, {false, "192.0.2.7", ""}}, "", "<nil>"},
      {"del with empty address empties the list",
       {{true, "192.0.2.7", "1"}, {true, "198.51.100.2", "2"}, {false, "", ""}}, "", "<nil>"},
      {"del of an unknown address keeps the list",
       {{true, "192.0.2.7", "1"}, {false, "203.0.113.9", ""}}, "192.0.2.7[1]\n", "<nil>"},
      {"del on a missing list writes nothing", {{false, "192.0.2.7", ""}}, "<nil>", "<nil>"},
      {"round trip with brackets and regex-looking address is literal",
       {{true, "a.b%c[", "7"}, {true, "a.b", "8"}}, "a.b%c[[7]\n", "8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases use extension 1001, so each must start without the keys of the one before.
    peek_.FlushAll();
    for (const auto& s : c.steps) {
      if (s.add) {
        redis::ExtensionSet(*client_, "1001", "sip:1001@" + s.addr + ":5060", s.addr, s.rtt);
      } else {
        // The "ignored" texts match nothing that was stored, so the result can depend only on the
        // extension and the address.
        redis::ExtensionDel(*client_, "1001", "ignored", s.addr, "ignored");
      }
    }
    EXPECT_EQ(peek_.Get(kList), c.want_list);
    // This key follows the last call, not the list: a skipped add still overwrites it (1000, then
    // 2500, gives 2500), and deleting an unknown address still removes it.
    EXPECT_EQ(peek_.Get("extension-contact-roundtripusec-1001"), c.want_rtt);
  }
}

TEST_F(RedisCacheTest, SetStoresUriAndRoundTripDelRemovesThem) {
  redis::ExtensionSet(*client_, "1001", "sip:1001@192.0.2.7:5060;ob", "192.0.2.7", "");
  EXPECT_EQ(peek_.Get("extension-contact-uri-1001"), "sip:1001@192.0.2.7:5060;ob");
  // An empty round trip is stored as an empty value, not left out, and shows as [] in the list
  // line.
  EXPECT_EQ(peek_.Get("extension-contact-roundtripusec-1001"), "");
  EXPECT_EQ(peek_.Get(kList), "192.0.2.7[]\n");
  redis::ExtensionDel(*client_, "1001", "", "192.0.2.7", "");
  EXPECT_EQ(peek_.Get("extension-contact-uri-1001"), "<nil>");
  EXPECT_EQ(peek_.Get("extension-contact-roundtripusec-1001"), "<nil>");
  EXPECT_EQ(peek_.Get(kList), "");  // the key stays, empty
}

// Whether an add writes depends on what the list already holds, so interleaved adds through the
// shared client could overwrite each other's lines.
TEST_F(RedisCacheTest, ConcurrentAddsToOneListLoseNothing) {
  constexpr int kPerThread = 150;
  auto adder = [this](char tag) {
    for (int i = 0; i < kPerThread; ++i) {
      // The tag keeps the two threads' addresses apart, and the semicolon ends the number: a-1; is
      // not a substring of a-10;, so the substring rule cannot swallow an add.
      std::string addr = std::string(1, tag) + "-" + std::to_string(i) + ";";
      redis::ExtensionSet(*client_, "1001", "u", addr, "1");
    }
  };
  std::thread a(adder, 'a'), b(adder, 'b');
  a.join();
  b.join();
  std::string list = peek_.Get(kList);
  for (char tag : {'a', 'b'}) {
    for (int i = 0; i < kPerThread; ++i) {
      // The threads may interleave in any order, so each line is searched for instead of comparing
      // the whole list.
      std::string line = std::string(1, tag) + "-" + std::to_string(i) + ";[1]\n";
      EXPECT_NE(list.find(line), std::string::npos) << line;
    }
  }
}

TEST_F(RedisCacheTest, StatusRecordKeyOrderAndEscapes) {
  redis::ExtensionSetStatus(*client_, {"ExtensionStatus", "1001", "ext-local", "PJSIP/1001&Custom:<x>,CustomPresence:1001",
                             "0", "Idle"});
  EXPECT_EQ(peek_.Get("extension-status-1001"),
            R"({"event":"ExtensionStatus","extension":"1001","context":"ext-local",)"
            R"("hint":"PJSIP/1001\u0026Custom:\u003cx\u003e,CustomPresence:1001","status":"0","statusText":"Idle"})");
  // Bytes that are not UTF-8 never fail the write.
  redis::ExtensionSetStatus(*client_, {"ExtensionStatus", "1002", "c\"q", "h\xff", "1", "In\nUse"});
  // The lone 0xFF byte becomes U+FFFD, whose UTF-8 form is EF BF BD.
  EXPECT_EQ(peek_.Get("extension-status-1002"),
            "{\"event\":\"ExtensionStatus\",\"extension\":\"1002\",\"context\":\"c\\\"q\","
            "\"hint\":\"h\xEF\xBF\xBD\",\"status\":\"1\",\"statusText\":\"In\\nUse\"}");
}

TEST_F(RedisCacheTest, DndSetAndDel) {
  redis::ExtensionDNDSet(*client_, "1001", "yes");
  EXPECT_EQ(peek_.Get("extension-dnd-1001"), "yes");
  redis::ExtensionDNDDel(*client_, "1001");
  EXPECT_EQ(peek_.Get("extension-dnd-1001"), "<nil>");
}

TEST_F(RedisCacheTest, CleanRemovesOnlyExtensionKeys) {
  redis::ExtensionClean(*client_);  // nothing to delete: no error
  redis::ExtensionSet(*client_, "1001", "u", "192.0.2.7", "1");
  redis::ExtensionDNDSet(*client_, "1002", "yes");
  peek_.Set("other-key", "kept");
  // Contains the prefix, but not at the start, so it must survive. Together with other-key it
  // makes up the two keys counted below.
  peek_.Set("xextension-1", "kept");
  redis::ExtensionClean(*client_);
  EXPECT_EQ(peek_.DbSize(), 2);
  EXPECT_EQ(peek_.Get("other-key"), "kept");
}

TEST_F(RedisCacheTest, ValuesAreBinarySafe) {
  // The explicit length keeps the embedded NUL from ending the string; 10 covers the nine
  // characters written plus the literal's closing NUL.
  std::string odd("a b\r\n\0c%s", 10);
  redis::ExtensionDNDSet(*client_, odd, odd);
  EXPECT_EQ(peek_.Get("extension-dnd-" + odd), odd);
}

TEST(RedisStart, PingFailureLogsAndInterrupts) {
  // In this style the child process runs the test again from its start, so it makes the config
  // changes below itself.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  configs::Conf().redisDBHost = "127.0.0.1";
  configs::Conf().redisDBPort = "1";  // nothing listens on port 1
  configs::Conf().redisDBSecret = "s3cret-never-logged";
  EXPECT_EXIT(
      {
        (void)redis::OpenFromConfig();
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "redis ping error");
  std::string err;
  EXPECT_NE(redis::Open("127.0.0.1", "1", "", &err), nullptr);  // it dials again on its next command
  EXPECT_NE(err, "");
  err.clear();
  // Unlike a refused connection, which still yields a client, a port that is not a number yields
  // none. Clearing err first keeps the earlier message from satisfying the last check.
  EXPECT_EQ(redis::Open("127.0.0.1", "notaport", "", &err), nullptr);
  EXPECT_NE(err, "");
}

}  // namespace
