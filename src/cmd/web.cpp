// The web command: reads the server and push configurations, sets up logging, runs the
// start-up sequence and then waits for SIGINT or SIGTERM. Nothing is shut down in order:
// the servers and connections end with the process.
#include <cstdio>

#include "app/app.h"
#include "cmd/cmd.h"
#include "configs/config.h"
#include "logging/logging.h"
#include "utils/signal.h"

namespace cmd {

int RunWeb(const WebContext& ctx) {
  if (!ctx.config_given) {
    std::printf("not set config file path, add -config param");
    std::fflush(stdout);
    return 0;
  }
  configs::ConfigPath() = ctx.config;
  configs::DecodeConfig();
  // Every later step needs the record; a service manager must see that the start failed.
  if (!configs::HaveConfig()) return 1;
  configs::GetPushConfig();

  configs::Conf().LogLevel = static_cast<std::uint32_t>(ctx.global.level_given ? ctx.global.level : 4);
  configs::ServerMode() = ctx.global.release ? "release" : "debug";
  if (ctx.global.reportCaller) logging::SetReportCaller(true);
  if (ctx.global.disableConsoleLog) logging::DisableConsole();
  logging::SetupSystemLogger(configs::Conf().logInfoPath, configs::Conf().logErrorPath);

  app::StartApp();
  utils::Exit();
  return 0;
}

}  // namespace cmd
