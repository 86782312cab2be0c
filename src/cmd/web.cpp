// The web command: reads the server and push configurations, sets up logging, starts the
// application, waits for SIGINT or SIGTERM and then stops the application in order.
#include <fmt/format.h>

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
    return kUsageError;
  }
  configs::ConfigPath() = ctx.config;
  configs::DecodeConfig();
  // Every later step needs the record; a service manager must see that the start failed.
  if (!configs::HaveConfig()) return kStartFailure;
  configs::GetPushConfig();

  configs::Conf().LogLevel = static_cast<std::uint32_t>(ctx.global.level_given ? ctx.global.level : 4);
  configs::ServerMode() = ctx.global.release ? "release" : "debug";
  if (ctx.global.reportCaller) logging::SetReportCaller(true);
  if (ctx.global.disableConsoleLog) logging::DisableConsole();
  logging::SetupSystemLogger(configs::Conf().logInfoPath, configs::Conf().logErrorPath);
  // After the set-up, so that the warning also reaches the error log an operator reads.
  if (auto warning = configs::ConfigFileExposure(); !warning.empty()) logging::NewLogger().Warning(warning);

  // Port 0 would make the kernel pick one nobody knows, and a value that is not a number
  // reads as 0: refuse both before anything listens.
  if (auto port = configs::Conf().webport; port < 1 || port > 65535) {
    logging::NewLogger().Error(fmt::format(
        "config file {}: webport must be a port number from 1 to 65535, not {}", ctx.config,
        configs::WebportText().empty() ? std::to_string(port) : "\"" + configs::WebportText() + "\""));
    return kStartFailure;
  }

  app::App application(ctx.version);
  application.Start();
  utils::Exit();
  if (utils::StartFailed()) return kStartFailure;
  application.Stop();
  return 0;
}

}  // namespace cmd
