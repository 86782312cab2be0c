#include "cmd/cmd.h"

#include <csignal>
#include <cstdio>

#include "utils/process.h"
#include "utils/timezone.h"

namespace cmd {

int Main(int argc, char** argv, const char* version) {
  // Before anything else: every local time the process writes is PBX local time.
  utils::LoadLocalZone();
  utils::SetParallelism();
  // A peer that closes its end must cost an EPIPE on that one write, not the process.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  CommandLine cl = ParseCommandLine(args);
  if (!cl.usage_error.empty()) {
    std::fprintf(stderr, "Incorrect Usage: %s\n\n", cl.usage_error.c_str());
    std::fputs(HelpText(cl.help_topic, version).c_str(), stdout);
    return kUsageError;
  }
  switch (cl.command) {
    case Command::Help: std::fputs(HelpText(cl.help_topic, version).c_str(), stdout); return 0;
    case Command::Version: std::printf("velmora version %s\n", version); return 0;
    case Command::Web: return RunWeb({cl.global, cl.web.config, cl.web.config_given, version});
    case Command::Service: return RunService(cl, version);
  }
  return 0;
}

}  // namespace cmd
