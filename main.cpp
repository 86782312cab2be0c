#include <cstdio>
#include <cstdlib>
#include <string>

#include "cmd/cmd.h"
#include "utils/trace.h"
#include "version.h"

int main(int argc, char** argv) {
  utils::BufferStandardOutput();
  static const std::string version = std::string(velmora_build::kBuildDateTime) + "-" +
                                     velmora_build::kGitCommitCode + "-" + velmora_build::kToolchain;
  int status = cmd::Main(argc, argv, version.c_str());
  // The HTTP, Socket.IO and AMI threads still run: ending without static destructors
  // keeps them from touching torn-down singletons on the way out.
  std::fflush(nullptr);
  std::_Exit(status);
}
