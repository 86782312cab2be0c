#include "app/app.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include <fmt/format.h>

#include <boost/asio/executor_work_guard.hpp>
#include <chrono>
#include <condition_variable>

#include "ami/ami.h"
#include "ami/chain.h"
#include "ami/bridge.h"
#include "api/admin/admin.h"
#include "api/admin/auth/auth.h"
#include "api/admin/charpmslink/charpmslink.h"
#include "http_server/basic_auth.h"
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
void OnAmiConnect(std::mutex& sync_mu, ami::ActionSender& actions) {
  logging::NewLogger().Info("ami callback function");
  std::lock_guard lock(sync_mu);
  status::InitAsterisk(actions);
}

// The PMS hears how each wake-up call ended; the event names the room as its extension in
// the wake-up dialplan.
void OnWakeupStatus(utils::WorkerPool& pool, ami::Event& event) {
  if (event.Get("UserEvent") != "WakeUpStatus") return;
  std::string room(event.Get("Exten"));
  if (room.empty() || room == "s") room = event.Get("ConnectedLineNum");
  charpmslink::WakeupResultArrived(pool, room, std::string(event.Get("Status")), std::string(event.Get("ResTime")));
}

// The wake-up results the PMS collects: the event handed over to the collection's store,
// whose database work runs on `pool`.
std::unique_ptr<ami::Consumer> WakeupResults(std::shared_ptr<utils::WorkerPool> pool) {
  return ami::MakeConsumer("wake-up results",
                           [pool = std::move(pool)](ami::Event& event) { OnWakeupStatus(*pool, event); });
}

// The panel's last wake-up result of each room, written through the ordered Redis queue.
std::unique_ptr<ami::Consumer> PanelState(std::shared_ptr<ami::OrderedQueue> queue) {
  return ami::MakeConsumer("panel state", [queue = std::move(queue)](ami::Event& event) {
    if (auto write = panel::WakeupResultWrite(event)) queue->Post(std::move(write));
  });
}

constexpr auto kHttpDrain = std::chrono::seconds(10);
// A CRM request ends within its own 10 s limit; the margin covers one queued behind it.
constexpr auto kCrmDrain = std::chrono::seconds(12);

}  // namespace

// The HTTP server as its thread reports it: listening (with its engine) or ended.
struct App::HttpState {
  std::mutex mu;
  std::condition_variable cv;
  http_server::Engine* engine = nullptr;
  bool ended = false;
};

App::App()
    : ami_actions_(std::make_unique<ami::ActionLink>()),
      api_requests_(std::make_unique<httpclient::Engine>(httpclient::Engine::Options{})),
      bridges_(std::make_shared<ami::Bridges>()),
      panel_live_(std::make_shared<std::atomic<bool>>(false)),
      http_(std::make_shared<HttpState>()) {}

App::~App() {
  // The client goes with the members below; the routes see "not connected" from here on.
  (void)ami_actions_->Detach();
  // The HTTP server's threads may still use the database, Redis, the action link and the
  // API's request engine (stopped: it refuses what comes) until the process ends, so these
  // stay: what a stop leaves running ends with the process.
  api_requests_->Shutdown();
  if (http_thread_.joinable()) http_thread_.detach();
  (void)sio_.release();
  (void)ami_actions_.release();
  (void)api_requests_.release();
  (void)db_.release();
  (void)redis_.release();
}

void App::Start() {
  // The accessors (mysql::DB(), the redis functions) reach these for the code that is not
  // handed them yet; they stay installed until the process ends (see ~App).
  db_ = mysql::Open();
  mysql::Install(db_.get());
  redis_ = redis::OpenFromConfig();
  redis::Install(redis_.get());
  sio_ = std::make_unique<socket_io::Service>(auth::SocketIoAdmits);
  // Before the Socket.IO server's mount, which takes every other path under /socket.io/.
  http_server::AddMount(panel::ClientMount());
  http_server::AddMount(sio_->MakeMount());
  ami::InstallBridgeWelcome(*sio_, bridges_);
  i18n::InitBundle();
  http_server::SetReleaseMode(configs::ServerMode() == "release");
  http_server::SetRouteRegistrar([live = panel_live_, parts = admin::Parts{*ami_actions_, *api_requests_}](
                                     http_server::Engine& engine) {
    admin::Install(engine, parts);
    AddHealthRoutes(engine);
    panel::AddRouter(engine, live);
  });
  http_server::SetOnListening([state = http_](http_server::Engine& engine) {
    OnListening(engine);
    std::lock_guard lock(state->mu);
    state->engine = &engine;
    state->cv.notify_all();
  });
  http_thread_ = std::thread([state = http_] {
    http_server::StartRoute();
    std::lock_guard lock(state->mu);
    state->ended = true;
    state->cv.notify_all();
  });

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
  SetApiType(api_type);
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
  config.tail.push_back(WakeupResults(wakeup_pool_));
  config.tail.push_back(PanelState(redis_queue_));
  chain_ = ami::BuildChain(std::move(config), redis_queue_);
  std::string names;
  for (const auto& name : chain_->Names()) names += (names.empty() ? "" : ", ") + name;
  logging::NewLogger().Info("ami consumers: " + names);
  ami_client_ = ami::StartClient(
      ami::SettingsFromConfig(), ami::ClientOptions{},
      [&sync_mu = sync_mu_](ami::ActionSender& actions) { OnAmiConnect(sync_mu, actions); }, chain_);
  ami_actions_->Attach(ami_client_);
}

void App::DrainHttp() {
  // A stop that comes while the server is still starting waits for it to listen first.
  auto deadline = std::chrono::steady_clock::now() + kHttpDrain;
  http_server::Engine* engine = nullptr;
  {
    std::unique_lock lock(http_->mu);
    http_->cv.wait_until(lock, deadline, [&] { return http_->engine || http_->ended; });
    engine = http_->ended ? nullptr : http_->engine;
  }
  if (!engine) return;
  // Without its listener the I/O loop may run out of work, and a loop that returns reads
  // as a failed server: it keeps running (answers still being written) until the end.
  static auto keep = boost::asio::make_work_guard(engine->IoContext());
  engine->StopAccepting();
  // An answer leaves the workers before it is written, and its delivery (the collection's
  // commit) comes back to them after: the server is idle once they stay idle a moment.
  auto idle_since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline) {
    auto now = std::chrono::steady_clock::now();
    if (engine->BusyWork() != 0) {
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

void App::Stop() {
  if (std::exchange(stopped_, true)) return;
  DrainHttp();
  if (ami_client_) {
    // No event after this; the client's threads are joined as it goes (here, unless a
    // route's action still holds it: then when that action returns).
    (void)ami_actions_->Detach();
    ami_client_.reset();
  }
  if (chain_) chain_->Drain();
  DrainCrm();
  chain_.reset();
  // What did not go out in time is abandoned; the engine's thread ends before the logs'.
  if (crm_engine_) crm_engine_->Shutdown();
  // Its queued results are stored before it goes (the pool runs them on destruction).
  wakeup_pool_.reset();
  redis_queue_.reset();
  // The API's relayed CRM requests ended with the HTTP drain; what a late one started is
  // abandoned, and later ones are refused.
  api_requests_->Shutdown();
  // The HTTP thread serves until the process ends; nothing waits for it.
  if (http_thread_.joinable()) http_thread_.detach();
  std::fflush(nullptr);
}

}  // namespace app
