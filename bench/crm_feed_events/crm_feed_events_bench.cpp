// What each CRM feed costs the AMI message thread per event, with nothing else around it:
// the intake benchmark's call stream, already parsed, handed straight to phoneCalls and
// callNotify on this thread, as the message thread does after the other consumers. The CRM
// answers at once (a child process), so the feeds' requests take their normal path through
// the request engine; only this thread's CPU time is counted. The trace goes to /dev/null,
// as in the intake benchmark; figures to the original standard output.

#include <functional>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ami/consumers.h"
#include "ami/event.h"
#include "ami/vtiger_feed.h"
#include "ami/zoho_feed.h"
#include "call_stream.h"
#include "configs/config.h"
#include "httpclient/httpclient.h"
#include "utils/trace.h"
#include "lean_crm.h"
#include "pbx_root.h"

namespace {

double ThreadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The events as the parser hands them over: names without hyphens, values trimmed.
std::vector<ami::Event> Stream() {
  std::vector<ami::Event> out;
  for (int i = 0; i < 50; ++i) {
    for (auto& e : bench::CallBlock(i)) {
      ami::Event ev;
      for (auto& [k, v] : e.items()) {
        std::string name = k;
        std::erase(name, '-');
        ev.Add(std::move(name), v.get<std::string>());
      }
      out.push_back(std::move(ev));
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = argc > 1 ? std::atoi(argv[1]) : 200;
  bench::LeanCrm crm(bench::LeanCrm::Mode::kAnswer);  // forked before any thread starts
  bench::PbxRoot root;
  root.WriteSettings("vtigerUrl = " + crm.Url() + "\nvtigerApiKey = x-api-key\nvtigerApiKeyValue = k\nzohoUrl = " +
                     crm.Url() + "\nzohoAccessToken = t\n");
  FILE* figures = fdopen(dup(1), "w");
  if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr)) return 1;
  utils::BufferStandardOutput();  // as velmora's main does

  const std::vector<ami::Event> stream = Stream();
  struct Feed {
    const char* name;
    std::function<void(ami::Event&, httpclient::Engine&)> run;
  };
  // The product's CRM request engine, as velmora makes it.
  httpclient::Engine crm_engine(httpclient::Engine::Options{});
  // Each feed's state, as its consumer in the chain holds it.
  ami::CallBook vtiger_calls;
  ami::ZohoCalls zoho_calls;
  const Feed feeds[] = {
      {"vtiger (phoneCalls)", [&](ami::Event& e, httpclient::Engine& eng) { ami::phoneCalls(e, vtiger_calls, eng); }},
      {"Zoho (callNotify)", [&](ami::Event& e, httpclient::Engine& eng) { ami::callNotify(e, zoho_calls, eng); }}};
  for (const Feed& feed : feeds) {
    std::vector<double> per_event;
    for (int round = 0; round < 8; ++round) {
      double t0 = ThreadCpu();
      for (int r = 0; r < repeat; ++r) {
        // One settings batch per block of events, as the message thread opens one per read.
        configs::IntegrationSettingsBatch settings;
        for (const ami::Event& e : stream) {
          ami::Event copy = e;  // consumers may change the event
          feed.run(copy, crm_engine);
        }
      }
      double t1 = ThreadCpu();
      // The copy's cost is taken out again below.
      per_event.push_back((t1 - t0) * 1e9 / static_cast<double>(stream.size() * repeat));
      while (crm_engine.Pending() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    double t0 = ThreadCpu();
    for (int r = 0; r < repeat; ++r) {
      for (const ami::Event& e : stream) {
        ami::Event copy = e;
        (void)copy;
      }
    }
    double copy_ns = (ThreadCpu() - t0) * 1e9 / static_cast<double>(stream.size() * repeat);
    std::sort(per_event.begin(), per_event.end());
    std::fprintf(figures, "%-20s %6.0f ns per event on the calling thread (median of 8 rounds of %zu events)\n",
                 feed.name, per_event[per_event.size() / 2] - copy_ns, stream.size() * repeat);
  }
  return 0;
}
