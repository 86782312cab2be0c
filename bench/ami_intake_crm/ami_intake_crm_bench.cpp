// AMI intake with a CRM feed on: the same event stream and consumer chain as
// bench/ami_intake, run with the feeds off, then with the vtiger and the Zoho feed on while
// a CRM answers at once and while it is black-holed (never answers). Reports, as medians
// over the rounds: events/s through the chain for each, the ratio to the feeds-off rate of
// the same round, the CPU time per event of this process, of the AMI message thread alone,
// of the request engine and of the CRM process up to the round's last answer (the other
// fakes and Redis are not counted), and the share of the machine's cores busy during the
// round; and the requests each configuration dropped at the engine's cap over all rounds
// (with the CRM answering, a round that drops did less than its full work). The feeds'
// trace lines and logs go to /dev/null; figures are written to the original standard
// output.
// Needs VELMORA_TEST_REDIS_HOST/PORT (scripts/services start DIR; source DIR/env).
#include <hiredis/hiredis.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ami/ami.h"
#include "ami/bridge.h"
#include "ami/extension_state.h"
#include "httpclient/httpclient.h"
#include "utils/trace.h"
#include "../ami_intake/call_stream.h"
#include "cpu_time.h"
#include "fake_ami.h"
#include "lean_crm.h"
#include "pbx_root.h"
#include "storage/redis/redis.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Busy and total jiffies of the whole machine so far (all cores), from /proc/stat.
std::pair<double, double> MachineJiffies() {
  std::ifstream stat("/proc/stat");
  std::string cpu;
  double v[8] = {};
  stat >> cpu;
  for (double& x : v) stat >> x;
  double total = 0;
  for (double x : v) total += x;
  return {total - v[3] - v[4], total};  // idle and iowait are not busy
}

}  // namespace

int main(int argc, char** argv) {
  if (bench::Env("VELMORA_TEST_REDIS_PORT").empty()) {
    std::fprintf(stderr, "set VELMORA_TEST_REDIS_HOST/PORT (scripts/services start DIR; source DIR/env)\n");
    return 2;
  }
  // 3000 calls: 51,000 events a round. Rounds of a third of that swung by a fifth between
  // runs of the same build.
  int calls = argc > 1 ? std::atoi(argv[1]) : 3000;
  json block = json::array();
  for (int i = 0; i < 50; ++i) {
    for (auto& e : bench::CallBlock(i)) block.push_back(e);
  }
  int repeat = calls / 50;
  std::size_t per_round = block.size() * static_cast<std::size_t>(repeat);

  bench::PbxRoot root;
  // Both CRMs are child processes, forked before this process starts any thread.
  bench::LeanCrm answering(bench::LeanCrm::Mode::kAnswer);
  bench::LeanCrm black_hole(bench::LeanCrm::Mode::kNever);
  auto point_feeds_at = [&](const std::string& url) {
    root.WriteSettings("vtigerUrl = " + url + "\nvtigerApiKey = x-api-key\nvtigerApiKeyValue = k\nzohoUrl = " + url +
                       "\nzohoAccessToken = t\n");
  };
  // Figures to the real standard output; the feeds' trace and the log to /dev/null.
  FILE* figures = fdopen(dup(1), "w");
  if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr)) return 1;
  utils::BufferStandardOutput();  // as velmora's main does

  std::string redis_err;
  auto redis_client = redis::Open(bench::Env("VELMORA_TEST_REDIS_HOST"), bench::Env("VELMORA_TEST_REDIS_PORT"), "",
                                  &redis_err);
  if (!redis_err.empty()) return 1;
  ami::ExtensionMirror mirror(*redis_client);
  testing_fake::FakeAmi fake;
  bench::Redis peek;
  // The feeds off, the vtiger feed and the Zoho feed take turns round by round, so that the
  // swings of a shared machine fall on all three alike. After a warm-up round, each of
  // kRounds rounds gives a paired ratio: a feed's rate over the feeds-off rate of the same
  // round. Their median is the figure that counts; a ratio of best rates swings with the
  // one lucky round of either side. The CRM answers at once in the first phase and is
  // black-holed in the second, where the requests left pending (up to the cap) stay so for
  // the rest of the phase.
  // Rounds swing by a third either way on a shared 2-core machine, and a ratio pairs two of
  // them: the median of 7 still moved by a tenth between runs of one build.
  constexpr int kRounds = 15;
  const char* const feeds[] = {"", "CRM_vtiger", "CRM_zoho"};
  // The product's CRM request engine, as velmora makes it.
  httpclient::Engine crm_engine(httpclient::Engine::Options{});
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  int logins = 0;
  // The session of the round under way; before it, one of the last round (the feeds'
  // engine above outlives it).
  std::shared_ptr<ami::Client> client;
  for (const char* mode : {"answer", "never"}) {
    point_feeds_at(std::string_view(mode) == "answer" ? answering.Url() : black_hole.Url());
    std::vector<double> rate[3], ratio[3], cpu_us[3], msg_us[3], crm_us[3], busy[3], fake_us[3];
    const pid_t crm_pid = std::string_view(mode) == "answer" ? answering.Pid() : black_hole.Pid();
    std::size_t dropped[3] = {0, 0, 0};
    for (int round = 0; round <= kRounds; ++round) {
      double rates[3] = {0, 0, 0};
      for (int f = 0; f < 3; ++f) {
        if (std::string_view(mode) == "answer") {
          // Each round starts once the CRM has answered the last one's requests, so that no
          // round pays for another's.
          for (int i = 0; i < 1500 && crm_engine.Pending() > 0; ++i) std::this_thread::sleep_for(10ms);
        }
        client.reset();  // the last round's session ends before this one dials
        client = ami::StartAMIWith({"127.0.0.1", fake.PortText(), "admin", "secret"}, {}, mirror, nullptr, {}, feeds[f],
                                   std::make_shared<ami::Bridges>(), &crm_engine);
        if (!fake.Wait("logins", ++logins, 30)) return 1;
        // Unique per round: keys of an earlier one are still in Redis.
        std::string sentinel = "crm-sentinel-" + std::to_string(getpid()) + "-" +
                               std::to_string(Clock::now().time_since_epoch().count());
        double c0 = cputime::Process(), m0 = cputime::Threads("velmora-ami-msg");
        double e0 = cputime::Threads("velmora-crm"), f0 = cputime::OfProcess(crm_pid);
        std::size_t d0 = crm_engine.Dropped();
        auto j0 = MachineJiffies();
        double s = bench::StreamRound(fake, peek, block, repeat, sentinel);
        auto j1 = MachineJiffies();
        double m1 = cputime::Threads("velmora-ami-msg"), c1 = cputime::Process();
        if (std::string_view(mode) == "answer") {
          // The engine's share of the round includes the answers still coming in after it.
          for (int i = 0; i < 1500 && crm_engine.Pending() > 0; ++i) std::this_thread::sleep_for(1ms);
        }
        double e1 = cputime::Threads("velmora-crm"), f1 = cputime::OfProcess(crm_pid);
        rates[f] = (per_round + 1) / s;
        if (round == 0) continue;  // warm-up
        dropped[f] += crm_engine.Dropped() - d0;
        rate[f].push_back(rates[f]);
        ratio[f].push_back(rates[f] / rates[0]);
        cpu_us[f].push_back((c1 - c0) * 1e6 / static_cast<double>(per_round + 1));
        msg_us[f].push_back((m1 - m0) * 1e6 / static_cast<double>(per_round + 1));
        crm_us[f].push_back((e1 - e0) * 1e6 / static_cast<double>(per_round + 1));
        fake_us[f].push_back((f1 - f0) * 1e6 / static_cast<double>(per_round + 1));
        if (j1.second > j0.second) busy[f].push_back(100 * (j1.first - j0.first) / (j1.second - j0.second));
      }
    }
    for (int f = 0; f < 3; ++f) {
      auto [lo, hi] = std::minmax_element(ratio[f].begin(), ratio[f].end());
      std::fprintf(figures,
                   "%-11s CRM %-7s %8.0f events/s  %.2f of feeds off (rounds %.2f-%.2f)  CPU/event: %5.1f us "
                   "in velmora, %4.1f us on the message thread, %4.1f us on the request engine, %4.1f us in "
                   "the CRM; machine %3.0f%% busy; %zu requests dropped\n",
                   *feeds[f] ? feeds[f] : "feeds off", mode, median(rate[f]), median(ratio[f]), *lo, *hi,
                   median(cpu_us[f]), median(msg_us[f]), median(crm_us[f]), median(fake_us[f]), median(busy[f]),
                   dropped[f]);
    }
    std::fflush(figures);
  }
  client.reset();
  return 0;
}
