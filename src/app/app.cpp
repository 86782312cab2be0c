#include "app/app.h"

#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "ami/ami.h"
#include "ami/bridge.h"
#include "api/admin/admin.h"
#include "api/admin/auth/auth.h"
#include "api/admin/charpmslink/charpmslink.h"
#include "http_server/basic_auth.h"
#include "configs/config.h"
#include "http_server/http_server.h"
#include "i18n/i18n.h"
#include "logging/logging.h"
#include "panel/panel.h"
#include "socket_io/socket_io.h"
#include "status/status.h"
#include "storage/mysql/mysql.h"
#include "storage/redis/redis.h"

namespace app {

namespace {

// Runs after every successful AMI login. The mirror in Redis is rebuilt each time, since
// events may have been missed while the link was down; the mutex keeps two syncs from
// overlapping when logins follow each other quickly.
void OnAmiConnect() {
  static std::mutex sync_mu;
  logging::NewLogger().Info("ami callback function");
  std::lock_guard lock(sync_mu);
  status::InitAsterisk();
}

// The PMS hears how each wake-up call ended; the event names the room as its extension in
// the wake-up dialplan.
void OnWakeupStatus(ami::Event& event) {
  if (event.Get("UserEvent") != "WakeUpStatus") return;
  std::string room(event.Get("Exten"));
  if (room.empty() || room == "s") room = event.Get("ConnectedLineNum");
  charpmslink::WakeupResultArrived(room, std::string(event.Get("Status")), std::string(event.Get("ResTime")));
}

}  // namespace

void StartApp() {
  mysql::CreateDBInstance();
  redis::CreateRedisInstance();
  socket_io::SetAuthenticator(auth::SocketIoAdmits);
  // Before the Socket.IO server's mount, which takes every other path under /socket.io/.
  http_server::AddMount(panel::ClientMount());
  socket_io::StartSocketIO();
  ami::InstallBridgeWelcome();
  i18n::InitBundle();
  http_server::SetReleaseMode(configs::ServerMode() == "release");
  http_server::SetRouteRegistrar([](http_server::Engine& engine) {
    admin::Install(engine);
    AddHealthRoutes(engine);
    panel::AddRouter(engine);
  });
  http_server::SetOnListening(OnListening);
  std::thread([] { http_server::StartRoute(); }).detach();

  // The AMI session feeds the CRM, and, when the server configuration asks for it, the
  // extension-state mirror, the Socket.IO stream and the panel without any CRM.
  const bool without_crm = configs::Conf().amiWithoutCrm;
  auto start_ami = [](const std::string& api_type) {
    panel::SetLiveFeed(true);
    std::thread([api_type] {
      ami::StartAMI(OnAmiConnect, {OnWakeupStatus, panel::RecordWakeupResult}, api_type);
    }).detach();
  };
  std::string err;
  auto ini = configs::LoadIntegrationSettings(&err);
  if (!ini) {
    logging::NewLogger().Error(err);
    if (without_crm) start_ami("");
    return;
  }
  std::string enable = ini->Get("general", "enable");
  std::string api_type = ini->Get("general", "apitype");
  SetApiType(api_type);
  if (enable.empty() || api_type.empty()) {
    logging::NewLogger().Error("/etc/asterisk/corvana.conf not set enabled or apitype");
    if (without_crm) start_ami("");
    return;
  }
  std::printf("ApiType =  %s\n", api_type.c_str());
  std::fflush(stdout);
  if (api_type == "CRM_vtiger" || api_type == "CRM_zoho") {
    start_ami(api_type);
  } else if (without_crm) {
    start_ami("");
  }
}

}  // namespace app
