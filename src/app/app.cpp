#include "app/app.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>

#include "ami/ami.h"
#include "ami/chain.h"
#include "ami/bridge.h"
#include "ami/extension_state.h"
#include "api/admin/admin.h"
#include "api/admin/auth/auth.h"
#include "api/admin/charpmslink/charpmslink.h"
#include "api/admin/clicktodial/clicktodial.h"
#include "configs/config.h"
#include "http_server/engine.h"
#include "http_server/http_server.h"
#include "httpclient/httpclient.h"
#include "i18n/i18n.h"
#include "logging/logging.h"
#include "panel/panel.h"
#include "socket_io/socket_io.h"
#include "status/status.h"
#include "utils/worker_pool.h"

namespace app {

namespace {

// Runs after every successful AMI login, with the client that logged in. The mirror in
// Redis is rebuilt each time, since events may have been missed while the link was down;
// `sync_mu` keeps two syncs from overlapping when logins follow each other quickly.
void OnAmiConnect(std::mutex& sync_mu, ami::ActionSender& actions, mysql::Engine& db, ami::ExtensionMirror& mirror) {
  logging::NewLogger().Info("ami callback function");
  std::lock_guard lock(sync_mu);
  status::InitAsterisk(actions, db, mirror);
}

// The wake-up results the PMS collects, handed to their owner, whose database work runs on
// `pool`.
std::unique_ptr<ami::Consumer> WakeupResults(charpmslink::WakeupResults& results,
                                             std::shared_ptr<utils::WorkerPool> pool) {
  return ami::MakeConsumer("wake-up results", [&results, pool = std::move(pool)](ami::Event& event) {
    results.Arrived(*pool, event);
  });
}

// The panel's last wake-up result of each room, kept by the same owner, written through the
// ordered Redis queue.
std::unique_ptr<ami::Consumer> PanelState(charpmslink::WakeupResults& results,
                                          std::shared_ptr<ami::OrderedQueue> queue) {
  return ami::MakeConsumer("panel state", [&results, queue = std::move(queue)](ami::Event& event) {
    if (auto write = results.LastWrite(event)) queue->Post(std::move(write));
  });
}

constexpr auto kHttpDrain = std::chrono::seconds(10);
// A CRM request ends within its own 10 s limit; the margin covers one queued behind it.
constexpr auto kCrmDrain = std::chrono::seconds(12);

}  // namespace

App::App(std::string version)
    : info_(std::move(version)),
      ami_actions_(std::make_unique<ami::ActionLink>()),
      api_requests_(std::make_unique<httpclient::Engine>(httpclient::Engine::Options{})),
      bridges_(std::make_shared<ami::Bridges>()),
      panel_live_(std::make_shared<std::atomic<bool>>(false)),
      watchdog_probe_(std::make_shared<LoopProbe>()) {}

App::~App() {
  // A start that failed (or an App never started): no drain, the same order.
  EndAmiSide(false);
  Destroy();
}

void App::Start() {
  db_ = mysql::Open();
  redis_ = redis::OpenFromConfig();
  mirror_ = std::make_unique<ami::ExtensionMirror>(*redis_);
  wakeup_results_ = std::make_unique<charpmslink::WakeupResults>(*db_, *redis_);
  pms_link_ = std::make_unique<charpmslink::LinkState>();
  call_limits_ = std::make_unique<clicktodial::Limits>();
  sio_ = std::make_unique<socket_io::Service>(
      [&accounts = accounts_](const std::string& authorization, const nlohmann::json& payload) {
        return accounts.SocketIoAdmits(authorization, payload);
      },
      sign_in_);
  ami::InstallBridgeWelcome(*sio_, bridges_);
  i18n::InitBundle();

  http_server::Server::Options options;
  options.release = configs::ServerMode() == "release";
  options.on_listening = [probe = watchdog_probe_](http_server::Engine& engine) { OnListening(engine, probe); };
  http_ = std::make_unique<http_server::Server>(std::move(options));
  // Before the Socket.IO server's mount, which takes every other path under /socket.io/.
  http_->AddMount(panel::ClientMount());
  http_->AddMount(sio_->MakeMount());
  // Loaded once, before anything can sign in; read-only from here on.
  accounts_ = auth::Accounts::Load();
  auto api_gate = accounts_.Gate(sign_in_);
  admin::AddRouter(http_->Routes(), {*db_, *wakeup_results_, *pms_link_, accounts_, sign_in_, http_->ServesTls(),
                                     *ami_actions_, *api_requests_, *call_limits_});
  AddHealthRoutes(http_->Routes(), info_, api_gate, *db_, *redis_);
  panel::AddRouter(http_->Routes(), {*db_, *mirror_, *wakeup_results_}, panel_live_, api_gate);
  if (!http_->Start()) return;
  http_serving_ = true;

  // The AMI session feeds the CRM, and, when the server configuration asks for it, the
  // extension-state mirror, the Socket.IO stream and the panel without any CRM.
  const bool without_crm = configs::Conf().amiWithoutCrm;
  std::string err;
  auto ini = configs::LoadIntegrationSettings(&err);
  if (!ini) {
    logging::NewLogger().Error(err);
    if (without_crm) StartAmi("");
    return;
  }
  std::string enable = ini->Get("general", "enable");
  std::string api_type = ini->Get("general", "apitype");
  info_.SetApiType(api_type);
  if (enable.empty() || api_type.empty()) {
    logging::NewLogger().Error("/etc/asterisk/corvana.conf not set enabled or apitype");
    if (without_crm) StartAmi("");
    return;
  }
  std::printf("ApiType =  %s\n", api_type.c_str());
  std::fflush(stdout);
  if (api_type == "CRM_vtiger" || api_type == "CRM_zoho") {
    StartAmi(api_type);
  } else if (without_crm) {
    StartAmi("");
  }
}

void App::StartAmi(const std::string& api_type) {
  panel_live_->store(true);
  if (api_type == "CRM_vtiger" || api_type == "CRM_zoho")
    crm_engine_ = std::make_unique<httpclient::Engine>(httpclient::Engine::Options{});
  redis_queue_ = std::make_shared<ami::OrderedQueue>("ami redis writes", 10000);
  wakeup_pool_ = std::make_shared<utils::WorkerPool>(1, 1000);
  ami::ChainConfig config;
  config.api_type = api_type;
  config.crm_engine = crm_engine_.get();
  config.broadcast = [sio = sio_.get()](std::string_view event, std::string_view arg_json) {
    sio->Broadcast(event, arg_json);
  };
  config.bridges = bridges_;
  config.tail.push_back(WakeupResults(*wakeup_results_, wakeup_pool_));
  config.tail.push_back(PanelState(*wakeup_results_, redis_queue_));
  chain_ = ami::BuildChain(std::move(config), *mirror_, redis_queue_);
  std::string names;
  for (const auto& name : chain_->Names()) names += (names.empty() ? "" : ", ") + name;
  logging::NewLogger().Info("ami consumers: " + names);
  ami_client_ = ami::StartClient(ami::SettingsFromConfig(), ami::ClientOptions{},
                                 [&sync_mu = sync_mu_, &db = *db_, &mirror = *mirror_](ami::ActionSender& actions) {
                                   OnAmiConnect(sync_mu, actions, db, mirror);
                                 },
                                 chain_);
  ami_actions_->Attach(ami_client_);
}

void App::DrainHttp() {
  if (!http_serving_) return;
  auto deadline = std::chrono::steady_clock::now() + kHttpDrain;
  http_->StopAccepting();
  // An answer leaves the workers before it is written, and its delivery (the collection's
  // commit) comes back to them after: the server is idle once they stay idle a moment.
  auto idle_since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline) {
    auto now = std::chrono::steady_clock::now();
    if (http_->BusyWork() != 0) {
      idle_since = now;
    } else if (now - idle_since >= std::chrono::milliseconds(300)) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  logging::NewLogger().Warning("stop: requests still running after 10 s");
}

void App::DrainCrm() {
  if (!crm_engine_) return;
  auto& engine = *crm_engine_;
  auto deadline = std::chrono::steady_clock::now() + kCrmDrain;
  while (engine.Pending() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (auto left = engine.Pending(); left != 0)
    logging::NewLogger().Warning(fmt::format("stop: {} CRM requests abandoned", left));
}

void App::StopAmi() {
  if (ami_client_) {
    // No event after this; the client's threads are joined as it goes (here, unless a
    // route's action still holds it: then when that action returns).
    if (ami_actions_) (void)ami_actions_->Detach();
    ami_client_.reset();
  }
}

void App::EndAmiSide(bool drain) {
  StopAmi();
  if (drain) {
    if (chain_) chain_->Drain();
    DrainCrm();
  }
  chain_.reset();
  // What did not go out in time is abandoned; the engine's thread ends before the logs'.
  if (crm_engine_) crm_engine_->Shutdown();
  crm_engine_.reset();
  // Its queued results are stored before it goes (the pool runs them on destruction).
  wakeup_pool_.reset();
  redis_queue_.reset();
  // The API's relayed CRM requests ended with the HTTP drain; what a late one started is
  // abandoned, and later ones are refused.
  if (api_requests_) api_requests_->Shutdown();
}

void App::Destroy() {
  // The watchdog's thread outlives everything here: it probes no loop from now on.
  watchdog_probe_->Set(nullptr);
  // No thread runs the HTTP server's I/O after this, nor Socket.IO's: the sockets Socket.IO
  // took over from the HTTP server are touched by neither while the two go.
  if (http_) http_->Stop();
  if (sio_) sio_->Stop();
  // Its workers' last jobs run out as it goes; they may use everything below.
  http_.reset();
  sio_.reset();
  bridges_.reset();
  api_requests_.reset();
  ami_actions_.reset();
  call_limits_.reset();
  pms_link_.reset();
  wakeup_results_.reset();
  mirror_.reset();
  redis_.reset();
  db_.reset();
}

void App::Stop() {
  if (std::exchange(stopped_, true)) return;
  DrainHttp();
  EndAmiSide(true);
  if (std::size_t left = http_serving_ ? http_->BusyWork() : 0; left != 0) {
    // A request that outlived the drain (a PBX script that never returns) still uses the
    // parts below, and the server's workers cannot be cut short: the process ends here, as
    // the drain's limit promises, rather than wait for it or destroy what it uses.
    logging::NewLogger().Warning(fmt::format("stop: {} requests cut off by the end of the process", left));
    std::fflush(nullptr);
    std::_Exit(0);
  }
  Destroy();
  std::fflush(nullptr);
}

}  // namespace app
