#include <ini.h>

#include <cerrno>
#include <cstring>

#include "configs/config.h"
#include "utils/paths.h"

namespace configs {

std::string IniFile::Get(const std::string& section, const std::string& key) const {
  auto s = sections.find(section);
  if (s == sections.end()) return "";
  auto k = s->second.find(key);
  return k == s->second.end() ? "" : k->second;
}

namespace {
int OnEntry(void* user, const char* section, const char* name, const char* value) {
  auto* ini = static_cast<IniFile*>(user);
  auto& sec = ini->sections[section ? section : ""];
  if (name) sec[name] = value ? value : "";
  return 1;
}
}  // namespace

std::optional<IniFile> LoadIni(const std::string& path, std::string* err) {
  IniFile ini;
  int rc = ini_parse(path.c_str(), OnEntry, &ini);
  if (rc == -1) {
    if (err) *err = "open " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  if (rc == -2) {
    if (err) *err = "out of memory reading " + path;
    return std::nullopt;
  }
  if (rc > 0) {
    if (err) *err = path + ": syntax error on line " + std::to_string(rc);
    return std::nullopt;
  }
  return ini;
}

std::optional<IniFile> LoadIntegrationSettings(std::string* err) {
  return LoadIni(utils::PbxPath(kIntegrationSettingsPath), err);
}

}  // namespace configs
