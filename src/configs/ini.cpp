#include <ini.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>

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

namespace {

// The settings are read at every use (every AMI event of a CRM feed, every CRM request), so
// that an edit takes effect at the next use. Parsing the file each time cost the event
// thread more than the rest of its work; the parsed copy is reused while the file's
// identity, size and modification time (nanoseconds) are unchanged, which keeps those
// semantics: any rewrite of the file changes at least one of them.
struct SettingsCache {
  std::mutex mu;
  bool valid = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  IniFile ini;
};

bool SameStat(const SettingsCache& c, const struct stat& st) {
  return c.valid && c.dev == st.st_dev && c.ino == st.st_ino && c.size == st.st_size &&
         c.mtime.tv_sec == st.st_mtim.tv_sec && c.mtime.tv_nsec == st.st_mtim.tv_nsec &&
         c.ctime.tv_sec == st.st_ctim.tv_sec && c.ctime.tv_nsec == st.st_ctim.tv_nsec;
}

}  // namespace

std::optional<IniFile> LoadIntegrationSettings(std::string* err) {
  static SettingsCache cache;
  const std::string path = utils::PbxPath(kIntegrationSettingsPath);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (err) *err = std::string("open ") + kIntegrationSettingsPath + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::lock_guard lock(cache.mu);
  if (SameStat(cache, st)) return cache.ini;
  std::string load_err;
  auto ini = LoadIni(path, &load_err);
  if (!ini) {
    cache.valid = false;
    // Messages name the PBX's own path, not where the test or demo root put it.
    if (err) {
      *err = load_err;
      if (auto pos = err->find(path); pos != std::string::npos) err->replace(pos, path.size(), kIntegrationSettingsPath);
    }
    return std::nullopt;
  }
  cache.valid = true;
  cache.dev = st.st_dev;
  cache.ino = st.st_ino;
  cache.size = st.st_size;
  cache.mtime = st.st_mtim;
  cache.ctime = st.st_ctim;
  cache.ini = *ini;
  return ini;
}

}  // namespace configs
