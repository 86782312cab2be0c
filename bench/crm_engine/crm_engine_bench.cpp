// CPU cost of one CRM feed request, end to end through the request engine: the vtiger call
// (ApiKeyGet) and the Zoho call (ZohoGet) against a CRM that answers at once on kept-alive
// connections. Requests go out in bursts of `burst` (below the engine's cap) and each burst
// is waited out, so nothing is dropped. Reports the CPU time of this process and of the
// engine thread alone per request, and requests per second. The log and the "data = "
// trace go to /dev/null; figures to the original standard output.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "httpclient/httpclient.h"
#include "cpu_time.h"
#include "lean_crm.h"
#include "pbx_root.h"

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

int main(int argc, char** argv) {
  int total = argc > 1 ? std::atoi(argv[1]) : 30000;
  int burst = 500;
  bench::LeanCrm crm(bench::LeanCrm::Mode::kAnswer);  // forked before any thread starts

  bench::PbxRoot root;
  root.WriteSettings("vtigerApiKey = x-api-key\nvtigerApiKeyValue = k\nzohoAccessToken = t\n");
  FILE* figures = fdopen(dup(1), "w");
  if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr)) return 1;

  // The product's CRM request engine, as velmora makes it.
  httpclient::Engine engine(httpclient::Engine::Options{});
  std::string url = crm.Url() + "/modules/PhoneCalls/callbacks?event=call_answered&call_id=1700000000.1"
                                "&from=2001&to=2002&direction=inbound";
  for (const char* kind : {"vtiger GET", "Zoho POST", "vtiger GET", "Zoho POST"}) {
    bool zoho = kind[0] == 'Z';
    double c0 = cputime::Process(), e0 = cputime::Threads("velmora-crm");
    auto t0 = Clock::now();
    for (int sent = 0; sent < total;) {
      for (int i = 0; i < burst && sent < total; ++i, ++sent) {
        if (zoho) httpclient::ZohoGet(url, {}, &engine); else httpclient::ApiKeyGet(url, {}, &engine);
      }
      while (engine.Pending() > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = (cputime::Process() - c0) * 1e6 / total;
    double eng = (cputime::Threads("velmora-crm") - e0) * 1e6 / total;
    std::fprintf(figures, "%-10s %8.0f requests/s  %5.1f us CPU/request (process)  %5.1f us (engine thread)\n",
                 kind, total / secs, cpu, eng);
    std::fflush(figures);
  }
  return 0;
}
