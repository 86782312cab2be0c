// Cost on the AMI message thread of turning one event into what is pushed, for the fan-out
// records and the bridge snapshot, beside two references measured in the same run:
//   - the floor: copying the event's header map, which any consumer that keeps the
//     headers pays;
//   - the plain way: the same record built as an nlohmann::ordered_json object, dumped,
//     then HTML-escaped as a second pass.
// And the bridge snapshot, re-encoded from a copy of the table each time (the plain way)
// against the table's per-record JSON kept from entry.
//
//   ami_fanout_bench [iterations]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ami/bridge.h"
#include "ami/consumers.h"
#include "ami/fanout.h"
#include "ami/model/events.h"
#include "utils/json_text.h"

namespace {

using Clock = std::chrono::steady_clock;

// Builds one DialBegin event whose extension, Uniqueid and Linkedid follow i: i = 105 gives
// extension "1005". The "&" and the "<unknown>" values give the HTML escaping characters to
// replace. The row label in main states the header count, so change the two together.
ami::Event DialBegin(int i) {
  const std::string n = std::to_string(1000 + i % 100);
  ami::Event e;
  const std::pair<const char*, std::string> headers[] = {
      {"Event", "DialBegin"}, {"Privilege", "call,all"}, {"Channel", "PJSIP/" + n + "-0000001a"},
      {"ChannelState", "4"}, {"ChannelStateDesc", "Ring"}, {"CallerIDNum", n},
      {"CallerIDName", "Room " + n + " & Suite"}, {"ConnectedLineNum", "<unknown>"},
      {"ConnectedLineName", "<unknown>"}, {"Language", "en"}, {"AccountCode", ""},
      {"Context", "macro-stdexten"}, {"Exten", "2001"}, {"Priority", "1"},
      {"Uniqueid", "1702630000." + std::to_string(i)}, {"Linkedid", "1702630000." + std::to_string(i)},
      {"DestChannel", "PJSIP/2001-0000001b"}, {"DestChannelState", "0"}, {"DestChannelStateDesc", "Down"},
      {"DestCallerIDNum", "2001"}, {"DestCallerIDName", "Front desk"}, {"DestConnectedLineNum", n},
      {"DestConnectedLineName", "Room " + n}, {"DestLanguage", "en"}, {"DestAccountCode", ""},
      {"DestContext", "from-internal"}, {"DestExten", "2001"}, {"DestPriority", "1"},
      {"DestUniqueid", "1702630000.9" + std::to_string(i)}, {"DestLinkedid", "1702630000." + std::to_string(i)},
      {"DialString", "2001"},
  };
  for (const auto& [k, v] : headers) e.Set(k, v);
  return e;
}

// The short counterpart to DialBegin, with seven headers. The moduli keep the values in range: i =
// 255 gives extension 1055 at 192.168.1.5.
ami::Event ContactStatus(int i) {
  const std::string n = std::to_string(1000 + i % 100);
  ami::Event e;
  e.Set("Event", "ContactStatus");
  e.Set("Privilege", "system,all");
  e.Set("URI", "sip:" + n + "@192.168.1." + std::to_string(i % 250) + ":5060");
  e.Set("ContactStatus", "Reachable");
  e.Set("AOR", n);
  e.Set("EndpointName", n);
  e.Set("RoundtripUsec", "1432");
  return e;
}

// Walks the same R::Fields() table that names the record's members, so a field added there is
// measured here without a change. ordered_json keeps the keys in table order.
template <class R>
std::string PlainWay(const ami::Event& event) {
  const R record = ami::model::Decode<R>(event);
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& f : R::Fields()) j[std::string(f.key)] = record.*f.member;
  // With the replace handler, dump substitutes invalid UTF-8 instead of throwing. Escaping needs
  // the finished text, hence the second pass.
  return utils::JsonHtmlEscape(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Mean wall time of f over the run. f gets the lap number and returns a size to add to sink;
// iterations must be above zero, as it is the divisor.
template <class F>
double NsPerOp(int iterations, F&& f) {
  std::size_t sink = 0;
  const auto start = Clock::now();
  for (int i = 0; i < iterations; ++i) sink += f(i);
  const auto ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  if (sink == 42) std::puts("");  // keeps the work observable
  return ns / iterations;
}

// Both ratios read better when ours is small: ours 500, floor 250 and plain 2000 print 2.00x floor
// and 4.00x faster. Each figure takes 12 characters with its unit, matching the header widths in
// main.
void Row(const char* what, double ours, double floor, double plain) {
  std::printf("%-34s %9.0f ns %9.0f ns %9.0f ns   %5.2fx floor   %5.2fx faster than plain\n", what, ours,
              floor, plain, ours / floor, plain / ours);
}

// R must be the record type that suits the events make returns, since only the plain way is told
// the type.
template <class R>
void Record(const char* what, int iterations, ami::Event (*make)(int)) {
  // Built before any clock starts, so making events is not timed. The size is a power of two so
  // that a mask can wrap the index: lap 300 uses event 44.
  std::vector<ami::Event> events;
  for (int i = 0; i < 256; ++i) events.push_back(make(i));
  const double ours = NsPerOp(iterations, [&](int i) {
    // All three loops take this copy, so the floor's cost is contained in the other two figures
    // and no lap sees an event an earlier one touched.
    ami::Event e = events[i & 255];
    return ami::fanoutEvent(e)->json.size();
  });
  const double floor = NsPerOp(iterations, [&](int i) {
    ami::Event e = events[i & 255];
    return e.Headers().size();
  });
  const double plain = NsPerOp(iterations, [&](int i) {
    ami::Event e = events[i & 255];
    return PlainWay<R>(e).size();
  });
  Row(what, ours, floor, plain);
}

// Uniqueid is derived from the channel, so an enter and a leave for one channel carry the same id.
ami::Event BridgeEvent(const char* kind, const std::string& id, const std::string& channel) {
  ami::Event e;
  e.Set("Event", kind);
  e.Set("BridgeUniqueid", id);
  e.Set("BridgeType", "basic");
  e.Set("BridgeTechnology", "simple_bridge");
  e.Set("BridgeNumChannels", "1");
  e.Set("Channel", channel);
  e.Set("ChannelState", "6");
  e.Set("ChannelStateDesc", "Up");
  e.Set("CallerIDNum", "1001");
  e.Set("CallerIDName", "Room 1001");
  e.Set("Uniqueid", channel + ".u");
  return e;
}

void Bridges(int bridges, int iterations) {
  ami::Bridges table;
  for (int b = 0; b < bridges; ++b) {
    const std::string id = "bridge-" + std::to_string(b);
    ami::Event create = BridgeEvent("BridgeCreate", id, "");
    table.Handle(create, nullptr);
    for (int c = 0; c < 2; ++c) {
      ami::Event enter = BridgeEvent("BridgeEnter", id, "PJSIP/" + std::to_string(b) + "-" + std::to_string(c));
      (void)table.Track(enter);
    }
  }
  // One channel leaving and entering again: two pushes of the whole table.
  const ami::Event leave = BridgeEvent("BridgeLeave", "bridge-0", "PJSIP/0-0");
  const ami::Event enter = BridgeEvent("BridgeEnter", "bridge-0", "PJSIP/0-0");
  const double ours = NsPerOp(iterations, [&](int i) {
    // Even laps leave and odd laps enter, so an even count ends with the channel back in, as the
    // fill left it.
    return table.Track((i & 1) ? enter : leave)->size();
  });
  const double floor = NsPerOp(iterations, [&](int) { return table.Snapshot().size(); });
  const double plain = NsPerOp(iterations, [&](int i) {
    (void)table.Track((i & 1) ? enter : leave);
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const auto& [id, records] : table.Snapshot()) {
      // The reference points into j's own storage, which adding another key may move, so list is
      // used only until the next bridge.
      auto& list = j[id] = nlohmann::ordered_json::array();
      for (const auto& r : records) {
        nlohmann::ordered_json o;
        for (const auto& f : ami::BridgeEvent::Fields()) o[std::string(f.key)] = r.*f.member;
        list.push_back(std::move(o));
      }
    }
    return utils::JsonHtmlEscape(j.dump()).size();
  });
  char what[64];
  std::snprintf(what, sizeof what, "bridge push, %d bridges x 2", bridges);
  Row(what, ours, floor, plain);
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 200000;
  std::printf("%-34s %12s %12s %12s\n", "per event", "velmora", "floor", "plain");
  Record<ami::model::Dial>("DialBegin (31 headers)", iterations, DialBegin);
  Record<ami::model::ContactStatus>("ContactStatus (7 headers)", iterations, ContactStatus);
  // Bigger tables get fewer laps, with a minimum of 100: the default 200000 gives 10000, 1000 and
  // 100.
  for (int bridges : {10, 100, 1000}) Bridges(bridges, std::max(100, iterations / bridges / 2));
  std::printf("floor: copy of the header map (per event) or of the bridge table (per push)\n");
  return 0;
}
