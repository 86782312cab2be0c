// The consumer chain as the product builds it: its order, the normalisation every consumer
// after the head sees, and the extension mirror's writes, which leave the message thread
// through a queue, landing in Redis exactly as if each had been made in event order.
#include <hiredis/hiredis.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "ami/bridge.h"
#include "ami/chain.h"
#include "ami/extension_state.h"
#include "httpclient/httpclient.h"
#include "storage/redis/redis.h"

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

ami::Event Make(std::initializer_list<std::pair<const char*, std::string>> headers) {
  ami::Event e;
  for (const auto& [k, v] : headers) e.Set(k, v);
  return e;
}

// A mirror on a closed port, for chains whose Redis writes nobody reads: they fail quietly.
struct NoMirror {
  std::string err;
  redis::ClientPtr client = redis::Open("127.0.0.1", "1", "", &err);
  ami::ExtensionMirror mirror{*client};
};

// Remembers the "Event" each event carries when it reaches the end of the chain.
std::unique_ptr<ami::Consumer> Recorder(std::vector<std::string>* seen) {
  return ami::MakeConsumer("recorder", [seen](ami::Event& e) { seen->emplace_back(e.Get("Event")); });
}

TEST(Chain, OrderByConfigurationAndTheRenameEveryLaterConsumerSees) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"", {"intake", "bridge", "extension state", "socket.io", "recorder"}},
      {"CRM_vtiger", {"intake", "bridge", "extension state", "socket.io", "vtiger", "recorder"}},
      {"CRM_zoho", {"intake", "bridge", "extension state", "socket.io", "zoho", "recorder"}},
      {"crm_vtiger", {"intake", "bridge", "extension state", "socket.io", "recorder"}},
  };
  // The feed is built only with an engine to send through; no request goes out here.
  httpclient::Engine crm_engine(httpclient::Engine::Options{});
  NoMirror none;
  for (const auto& [api_type, want] : cases) {
    std::vector<std::string> seen;
    ami::ChainConfig config;
    config.api_type = api_type;
    config.crm_engine = &crm_engine;
    config.bridges = std::make_shared<ami::Bridges>();
    config.tail.push_back(Recorder(&seen));
    auto chain = ami::BuildChain(std::move(config), none.mirror, std::make_shared<ami::OrderedQueue>("test", 100));
    EXPECT_EQ(chain->Names(), want) << api_type;
  }

  std::vector<std::string> seen;
  ami::ChainConfig config;
  config.bridges = std::make_shared<ami::Bridges>();
  config.tail.push_back(Recorder(&seen));
  auto chain = ami::BuildChain(std::move(config), none.mirror, std::make_shared<ami::OrderedQueue>("test", 100));
  std::vector<ami::Event> events = {
      Make({{"Event", "UserEvent"}, {"UserEvent", "SetDND"}, {"DNDStatus", "1"}}),
      Make({{"Event", "UserEvent"}, {"UserEvent", "WakeUpStatus"}, {"Status", "ANSWER"}}),
      Make({{"Event", "UserEvent"}, {"UserEvent", "Paging"}}),
      Make({{"Event", "UserEvent"}, {"UserEvent", "setdnd"}}),
      Make({{"Event", "Newstate"}, {"UserEvent", "SetDND"}}),
  };
  for (auto& e : events) chain->Dispatch(e);
  chain->Drain();
  EXPECT_EQ(seen, (std::vector<std::string>{"SetDND", "WakeUpStatus", "UserEvent", "UserEvent", "Newstate"}));
}

// The bridge step keeps the table it is handed (the one the Socket.IO welcome reads), pushes
// through the broadcast it is handed, and empties that table when a session starts.
TEST(Chain, BridgeStepKeepsTheTableItIsHanded) {
  auto bridges = std::make_shared<ami::Bridges>();
  std::vector<std::string> pushed;
  ami::ChainConfig config;
  config.bridges = bridges;
  config.broadcast = [&](std::string_view event, std::string_view json) {
    pushed.push_back(std::string(event) + " " + std::string(json));
  };
  NoMirror none;
  auto chain = ami::BuildChain(std::move(config), none.mirror, std::make_shared<ami::OrderedQueue>("test", 100));
  auto create = Make({{"Event", "BridgeCreate"}, {"BridgeUniqueid", "b1"}, {"BridgeType", "basic"}});
  auto destroy = Make({{"Event", "BridgeDestroy"}, {"BridgeUniqueid", "b0"}, {"BridgeType", "basic"}});
  chain->Dispatch(create);
  chain->Dispatch(destroy);
  EXPECT_EQ(bridges->Json(), R"({"b1":[]})");
  EXPECT_EQ(pushed, (std::vector<std::string>{R"(CustomBridgeEvent {"b1":[]})"}));
  chain->SessionStart();
  EXPECT_EQ(bridges->Json(), "{}");
  chain->Drain();

  EXPECT_THROW(ami::BuildChain({}, none.mirror, std::make_shared<ami::OrderedQueue>("test", 100)), std::invalid_argument);
}

class Mirror {
 public:
  Mirror() {
    ctx_ = redisConnect(Env("VELMORA_TEST_REDIS_HOST").c_str(), std::atoi(Env("VELMORA_TEST_REDIS_PORT").c_str()));
  }
  ~Mirror() { redisFree(ctx_); }
  void Flush() { freeReplyObject(redisCommand(ctx_, "FLUSHALL")); }
  std::map<std::string, std::string> Snapshot() {
    std::map<std::string, std::string> out;
    auto* keys = static_cast<redisReply*>(redisCommand(ctx_, "KEYS extension-*"));
    for (std::size_t i = 0; keys && i < keys->elements; ++i) {
      std::string key(keys->element[i]->str, keys->element[i]->len);
      auto* v = static_cast<redisReply*>(redisCommand(ctx_, "GET %s", key.c_str()));
      out[key] = v && v->type == REDIS_REPLY_STRING ? std::string(v->str, v->len) : "<not a string>";
      freeReplyObject(v);
    }
    freeReplyObject(keys);
    return out;
  }

 private:
  redisContext* ctx_ = nullptr;
};

// Random events of three extensions, each kind of write order-sensitive: a contact that
// registers and goes again, device states that replace each other, DND on and off.
std::vector<ami::Event> RandomEvents(std::mt19937& rng, int n) {
  const std::vector<std::string> extens = {"1001", "1002", "1003"};
  const std::vector<std::string> hosts = {"192.0.2.7:5060", "192.0.2.8", "198.51.100.4:5062"};
  std::vector<ami::Event> out;
  for (int i = 0; i < n; ++i) {
    const std::string& exten = extens[rng() % extens.size()];
    switch (rng() % 3) {
      case 0:
        out.push_back(Make({{"Event", "ContactStatus"}, {"EndpointName", exten},
                            {"ContactStatus", rng() % 2 ? "Reachable" : "Removed"},
                            {"URI", "sip:" + exten + "@" + hosts[rng() % hosts.size()]},
                            {"RoundtripUsec", std::to_string(rng() % 900)}}));
        break;
      case 1:
        out.push_back(Make({{"Event", "ExtensionStatus"}, {"Exten", exten}, {"Context", "ext-local"},
                            {"Hint", "PJSIP/" + exten}, {"Status", std::to_string(rng() % 9)},
                            {"StatusText", std::to_string(i)}}));
        break;
      default:
        out.push_back(Make({{"Event", "UserEvent"}, {"UserEvent", "SetDND"}, {"Exten", exten},
                            {"DNDStatus", rng() % 2 ? "1" : "0"}}));
    }
  }
  return out;
}

TEST(Chain, QueuedMirrorWritesEndAsTheEventsInOrderWouldLeaveThem) {
  if (Env("VELMORA_TEST_REDIS_PORT").empty()) GTEST_SKIP() << "no test Redis (run through scripts/test)";
  std::string err;
  auto client = redis::Open(Env("VELMORA_TEST_REDIS_HOST"), Env("VELMORA_TEST_REDIS_PORT"), "", &err);
  ASSERT_EQ(err, "");
  ami::ExtensionMirror writer(*client);
  Mirror mirror;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int round = 0; round < 5; ++round) {
    auto events = RandomEvents(rng, 300);

    mirror.Flush();
    ami::ChainConfig config;
    config.bridges = std::make_shared<ami::Bridges>();
    auto chain = ami::BuildChain(std::move(config), writer, std::make_shared<ami::OrderedQueue>("test", 10000));
    for (auto e : events) chain->Dispatch(e);
    chain->Drain();
    auto queued = mirror.Snapshot();

    // The model: each event's write made at once, in order.
    mirror.Flush();
    for (auto e : events) {
      ami::NormaliseEvent(e);
      if (auto write = writer.ForEvent(e)) write();
    }
    auto direct = mirror.Snapshot();
    ASSERT_FALSE(direct.empty());
    ASSERT_EQ(queued, direct) << "round " << round;
  }
}

}  // namespace
