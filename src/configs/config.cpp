#include "configs/config.h"

namespace configs {

Config& Conf() {
  static Config c;
  return c;
}

PushConfig& Push() {
  static PushConfig p;
  return p;
}

std::string& ConfigPath() {
  static std::string path = "./config.yaml";
  return path;
}

namespace {
bool g_have_config = false;
}

bool HaveConfig() { return g_have_config; }

// Placeholder decoding; the full YAML mapping with write-back lives here.
void DecodeConfig() { g_have_config = true; }
std::string EncodeConfig() { return ""; }
void GetPushConfig() {}

}  // namespace configs
