// The process's HTTP server. StartRoute runs on a thread of its own (started by StartApp),
// builds the engine, then becomes one of the engine's I/O threads until the process ends;
// the engine is never destroyed, since the process ends by exit() without an orderly
// shutdown and the I/O threads must not outlive it.
#include "http_server/http_server.h"

#include <fmt/format.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <vector>

#include "configs/config.h"
#include "http_server/gzip.h"
#include "http_server/mount.h"
#include "http_server/recovery.h"
#include "logging/logging.h"
#include "utils/signal.h"

namespace http_server {

namespace {
std::atomic<bool> g_release{false};
std::mutex g_mu;
RouteRegistrar g_registrar;
std::function<void(Engine&)> g_on_listening;
std::vector<Mount> g_mounts;

void PrintRoutes(const Engine& engine) {
  for (const auto& route : engine.RouteTable()) {
    auto space = route.find(' ');
    std::printf("[HTTP-debug] %-7s %s\n", route.substr(0, space).c_str(), route.substr(space + 1).c_str());
  }
  std::fflush(stdout);
}
}  // namespace

void SetReleaseMode(bool release) { g_release = release; }
bool IsReleaseMode() { return g_release; }

void SetRouteRegistrar(RouteRegistrar registrar) {
  std::lock_guard lock(g_mu);
  g_registrar = std::move(registrar);
}

void SetOnListening(std::function<void(Engine&)> hook) {
  std::lock_guard lock(g_mu);
  g_on_listening = std::move(hook);
}

void AddMount(Mount mount) {
  std::lock_guard lock(g_mu);
  g_mounts.push_back(std::move(mount));
}

void StartRoute() {
  ServerOptions options;
  options.debug_log = !g_release;
  // PMS requests wait on the PBX's scripts (seconds each) and on their room's earlier
  // actions; none of that may make a collection or another room wait for a thread.
  options.max_worker_threads = 128;
  // Handlers run on the workers; the I/O thread only reads, routes and writes, and one is
  // ample on the appliance's two cores (the PBX and its database need the other). With one,
  // connections go without strands: a third more requests per CPU-second on the cheap paths.
  options.io_threads = 1;
  auto* engine = new Engine(options);

  RouteRegistrar registrar;
  {
    std::lock_guard lock(g_mu);
    registrar = g_registrar;
    for (const auto& m : g_mounts) engine->AddMount(m);
  }
  engine->Use(Gzip());
  engine->Use(Recovery());
  if (registrar) registrar(*engine);
  if (!g_release) PrintRoutes(*engine);

  const auto& conf = configs::Conf();
  std::string addr = fmt::format("{}:{}", conf.webhost, conf.webport);
  logging::NewLogger().Info(fmt::format("http addr: {}", addr));
  if (auto ec = engine->Listen(addr)) {
    logging::NewLogger().Error(fmt::format("listen tcp {}: {}", addr, ec.message()));
    utils::FailStart();
    return;
  }
  std::function<void(Engine&)> on_listening;
  {
    std::lock_guard lock(g_mu);
    on_listening = g_on_listening;
  }
  if (on_listening) on_listening(*engine);
  engine->Run();
  logging::NewLogger().Error("http server stopped");
  utils::FailStart();
}

}  // namespace http_server
