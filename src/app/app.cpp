#include "app/app.h"

#include <cstdio>
#include <mutex>
#include <thread>

#include "ami/ami.h"
#include "configs/config.h"
#include "http_server/http_server.h"
#include "i18n/i18n.h"
#include "logging/logging.h"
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

}  // namespace

void StartApp() {
  mysql::CreateDBInstance();
  redis::CreateRedisInstance();
  socket_io::StartSocketIO();
  i18n::InitBundle();
  std::thread([] { http_server::StartRoute(); }).detach();

  std::string err;
  auto ini = configs::LoadIntegrationSettings(&err);
  if (!ini) {
    logging::NewLogger().Error(err);
    return;
  }
  std::string enable = ini->Get("general", "enable");
  std::string api_type = ini->Get("general", "apitype");
  if (enable.empty() || api_type.empty()) {
    logging::NewLogger().Error("/etc/asterisk/corvana.conf not set enabled or apitype");
    return;
  }
  std::printf("ApiType =  %s\n", api_type.c_str());
  std::fflush(stdout);
  if (api_type == "CRM_vtiger" || api_type == "CRM_zoho") {
    std::thread([api_type] { ami::StartAMI(OnAmiConnect, {}, api_type); }).detach();
  }
}

}  // namespace app
