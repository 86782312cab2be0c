#include "cmd/cmd.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/app.h"
#include "configs/config.h"
#include "logging/logging.h"

namespace cmd {

// Placeholder: the full parser, global flags and the service command replace this.
int Main(int argc, char** argv, const char* version) {
  if (argc >= 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-version") == 0)) {
    std::printf("velmora version %s\n", version);
    return 0;
  }
  if (argc >= 4 && std::strcmp(argv[1], "web") == 0) {
    configs::ConfigPath() = argv[3];
    configs::DecodeConfig();
    configs::GetPushConfig();
    app::StartApp();
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    logging::NewLogger().Info("Server Start Awaiting Signal");
    int sig = 0;
    sigwait(&set, &sig);
    logging::NewLogger().Info("Exiting");
    return 0;
  }
  std::printf("velmora - A PBX Manager Server\n");
  return 0;
}

}  // namespace cmd
