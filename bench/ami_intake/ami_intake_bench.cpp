// AMI intake benchmark: the fake Asterisk streams a realistic mix of events as fast as the
// client reads; every event goes through the whole consumer chain (bridge tracking,
// handleAMI writing the real Redis, the Socket.IO fan-out; CRM feeds off). Reports:
//   - events/s through the chain (until a sentinel event's Redis write is visible),
//   - the parser's own rate on the same bytes,
//   - Redis commands/s issued by the chain, next to redis-benchmark's SET rate on one
//     connection (our client also uses one connection).
// Needs VELMORA_TEST_REDIS_HOST/PORT (scripts/services start DIR; source DIR/env).
#include <hiredis/hiredis.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ami/ami.h"
#include "ami/bridge.h"
#include "ami/extension_state.h"
#include "ami/parser.h"
#include "call_stream.h"
#include "fake_ami.h"
#include "storage/redis/redis.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;



std::string Encode(const json& events) {
  std::string out;
  for (const auto& e : events) {
    for (auto& [k, v] : e.items()) out += k + ": " + v.get<std::string>() + "\r\n";
    out += "\r\n";
  }
  return out;
}


}  // namespace

int main(int argc, char** argv) {
  if (bench::Env("VELMORA_TEST_REDIS_PORT").empty()) {
    std::fprintf(stderr, "set VELMORA_TEST_REDIS_HOST/PORT (scripts/services start DIR; source DIR/env)\n");
    return 2;
  }
  int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
  int rounds = 4;
  json block = json::array();
  for (int i = 0; i < 50; ++i) {
    for (auto& e : bench::CallBlock(i)) block.push_back(e);
  }
  int repeat = calls / 50;
  std::size_t per_round = block.size() * static_cast<std::size_t>(repeat);
  std::string bytes = Encode(block);

  // Parser alone, on the same bytes.
  {
    std::string all;
    for (int i = 0; i < repeat; ++i) all += bytes;
    std::vector<ami::Message> out;
    out.reserve(per_round);
    auto t0 = Clock::now();
    ami::Parser p(false);
    for (std::size_t off = 0; off < all.size(); off += 65536) {
      p.Feed(std::string_view(all).substr(off, 65536), out);
    }
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("parser: %zu messages, %.1f MB in %.3f s: %.0f messages/s, %.1f MB/s\n", out.size(),
                all.size() / 1e6, s, out.size() / s, all.size() / 1e6 / s);
  }

  std::string redis_err;
  auto redis_client = redis::Open(bench::Env("VELMORA_TEST_REDIS_HOST"), bench::Env("VELMORA_TEST_REDIS_PORT"), "",
                                  &redis_err);
  if (!redis_err.empty()) return 1;
  ami::ExtensionMirror mirror(*redis_client);
  testing_fake::FakeAmi fake;
  auto client = ami::StartAMIWith({"127.0.0.1", fake.PortText(), "admin", "secret"}, {}, mirror, nullptr, {}, "",
                                  std::make_shared<ami::Bridges>());
  if (!fake.Wait("ready", 1)) return 1;
  bench::Redis peek;
  double best = 0, cmds_best = 0;
  for (int round = 0; round < rounds; ++round) {
    // Unique per run: a sentinel key left by an earlier run would end the wait at once.
    std::string sentinel = "sentinel-" + std::to_string(Clock::now().time_since_epoch().count()) + "-" +
                           std::to_string(round);
    long long before = peek.Processed();
    double s = bench::StreamRound(fake, peek, block, repeat, sentinel);
    // Includes the sentinel polls of this loop (one GET per 200 us), so it overstates the
    // chain's own share somewhat.
    long long cmds = peek.Processed() - before;
    std::printf("chain round %d: %zu events in %.3f s: %.0f events/s, %lld Redis commands: %.0f commands/s\n",
                round, per_round + 1, s, (per_round + 1) / s, cmds, cmds / s);
    if (round > 0 && (per_round + 1) / s > best) {
      best = (per_round + 1) / s;
      cmds_best = cmds / s;
    }
  }
  std::printf("chain best: %.0f events/s, %.0f Redis commands/s\n", best, cmds_best);
  std::string cmd = "redis-benchmark -h " + bench::Env("VELMORA_TEST_REDIS_HOST") + " -p " + bench::Env("VELMORA_TEST_REDIS_PORT") +
                    " -c 1 -n 100000 -q -t set | tr '\\r' '\\n' | tail -2";
  std::printf("peer (%s):\n", cmd.c_str());
  std::fflush(stdout);
  int rc = std::system(cmd.c_str());
  client.reset();
  return rc == 0 ? 0 : 1;
}
