#include <string>

#include "cmd/cmd.h"
#include "version.h"

int main(int argc, char** argv) {
  static const std::string version = std::string(velmora_build::kBuildDateTime) + "-" +
                                     velmora_build::kGitCommitCode + "-" + velmora_build::kToolchain;
  return cmd::Main(argc, argv, version.c_str());
}
