// The realistic AMI stream both intake benchmarks replay.
#pragma once

#include <hiredis/hiredis.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

namespace bench {

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The test Redis, for reading keys and the server's command count.
struct Redis {
  redisContext* c = redisConnect(Env("VELMORA_TEST_REDIS_HOST").c_str(), std::atoi(Env("VELMORA_TEST_REDIS_PORT").c_str()));
  ~Redis() { redisFree(c); }
  std::string Get(const std::string& key) {
    auto* r = static_cast<redisReply*>(redisCommand(c, "GET %s", key.c_str()));
    std::string v = r && r->type == REDIS_REPLY_STRING ? std::string(r->str, r->len) : "";
    freeReplyObject(r);
    return v;
  }
  long long Processed() {
    auto* r = static_cast<redisReply*>(redisCommand(c, "INFO stats"));
    long long n = 0;
    if (r && r->type == REDIS_REPLY_STRING) {
      std::string s(r->str, r->len);
      auto p = s.find("total_commands_processed:");
      if (p != std::string::npos) n = std::atoll(s.c_str() + p + 25);
    }
    freeReplyObject(r);
    return n;
  }
};


// One call between two extensions plus the registration and device-state chatter around
// it, in the shape Asterisk 22 sends them.
inline nlohmann::ordered_json CallBlock(int i) {
  std::string a = std::to_string(1000 + i % 50), b = std::to_string(2000 + i % 50);
  std::string id = "1700000000." + std::to_string(i);
  auto chan = [&](const std::string& e) { return "PJSIP/" + e + "-0000" + std::to_string(i % 10); };
  nlohmann::ordered_json common = {{"Privilege", "call,all"}, {"Linkedid", id}, {"Context", "macro-stdexten"}};
  auto ev = [&](nlohmann::ordered_json h) {
    nlohmann::ordered_json out = {{"Event", h["Event"]}};
    for (auto& [k, v] : common.items()) out[k] = v;
    for (auto& [k, v] : h.items()) out[k] = v;
    return out;
  };
  return nlohmann::ordered_json::array({
      {{"Event", "ContactStatus"}, {"Privilege", "system,all"}, {"EndpointName", a}, {"ContactStatus", "Reachable"},
       {"URI", "sip:" + a + "@192.0.2." + std::to_string(i % 200) + ":5060"}, {"RoundtripUsec", "1234"}},
      ev({{"Event", "Newchannel"}, {"Channel", chan(a)}, {"Uniqueid", id}, {"Exten", b}}),
      ev({{"Event", "VarSet"}, {"Channel", chan(a)}, {"Variable", "SIPCALLID"}, {"Value", "abc@host"}}),
      ev({{"Event", "DialBegin"}, {"Channel", chan(a)}, {"DestChannel", chan(b)}, {"DialString", b}}),
      ev({{"Event", "Newstate"}, {"Channel", chan(b)}, {"ChannelStateDesc", "Ringing"}}),
      {{"Event", "ExtensionStatus"}, {"Privilege", "call,all"}, {"Exten", b}, {"Context", "ext-local"},
       {"Hint", "PJSIP/" + b + "&Custom:DND" + b + ",CustomPresence:" + b}, {"Status", "8"},
       {"StatusText", "Ringing"}},
      ev({{"Event", "DialEnd"}, {"Channel", chan(a)}, {"DialStatus", "ANSWER"}}),
      ev({{"Event", "BridgeCreate"}, {"BridgeUniqueid", "br-" + id}, {"BridgeType", "basic"}}),
      ev({{"Event", "BridgeEnter"}, {"BridgeUniqueid", "br-" + id}, {"Channel", chan(a)}, {"Exten", b}}),
      ev({{"Event", "BridgeEnter"}, {"BridgeUniqueid", "br-" + id}, {"Channel", chan(b)}, {"Exten", ""}}),
      ev({{"Event", "BridgeLeave"}, {"BridgeUniqueid", "br-" + id}, {"Channel", chan(a)}}),
      ev({{"Event", "BridgeLeave"}, {"BridgeUniqueid", "br-" + id}, {"Channel", chan(b)}}),
      ev({{"Event", "BridgeDestroy"}, {"BridgeUniqueid", "br-" + id}}),
      ev({{"Event", "HangupRequest"}, {"Channel", chan(a)}, {"Cause", "16"}}),
      ev({{"Event", "Hangup"}, {"Channel", chan(a)}, {"Cause", "16"}, {"Cause-txt", "Normal Clearing"}}),
      ev({{"Event", "Hangup"}, {"Channel", chan(b)}, {"Cause", "16"}, {"Cause-txt", "Normal Clearing"}}),
      {{"Event", "ExtensionStatus"}, {"Privilege", "call,all"}, {"Exten", b}, {"Context", "ext-local"},
       {"Hint", "PJSIP/" + b + "&Custom:DND" + b + ",CustomPresence:" + b}, {"Status", "0"}, {"StatusText", "Idle"}},
  });
}

// Streams `repeat` copies of `block` through the fake Asterisk, then a ContactStatus for
// `sentinel`, and waits until the consumer chain has written that contact to Redis: the
// seconds the chain took for the round (the sentinel must be unique, or an earlier run's
// key ends the wait at once).
template <class FakeAsterisk>
double StreamRound(FakeAsterisk& fake, Redis& peek, const nlohmann::ordered_json& block, int repeat,
                   const std::string& sentinel) {
  auto t0 = std::chrono::steady_clock::now();
  fake.Cmd({{"cmd", "stream"}, {"events", block}, {"repeat", repeat}});
  fake.Event({{"Event", "ContactStatus"}, {"EndpointName", sentinel}, {"ContactStatus", "Reachable"},
              {"URI", "sip:x@192.0.2.1"}});
  while (peek.Get("extension-contact-uri-" + sentinel).empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace bench
