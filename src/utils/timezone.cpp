#include "utils/timezone.h"

#include <ini.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>

#include "logging/logging.h"
#include "utils/paths.h"

namespace utils {

namespace {

constexpr const char* kNtpSettings = "/etc/asterisk/ntp.conf";

std::mutex g_mu;
std::string g_location;

// Called by ini_parse for each entry; a repeated TZNAME overwrites the earlier one. Returning 1
// means handled, whereas 0 would be reported as an error on that line.
int OnEntry(void* user, const char* section, const char* name, const char* value) {
  if (section && name && std::strcmp(section, "ntp") == 0 && std::strcmp(name, "TZNAME") == 0) {
    *static_cast<std::string*>(user) = value ? value : "";
  }
  return 1;
}

std::string ZoneDir() {
  const char* dir = std::getenv("TZDIR");
  return (dir && *dir) ? dir : "/usr/share/zoneinfo";
}

}  // namespace

bool ZoneExists(const std::string& name) {
  if (name == "UTC") return true;
  // Only names inside the zone database: no absolute paths, no climbing out of it.
  if (name.empty() || name.front() == '/' || name.find("..") != std::string::npos) return false;
  // The magic is checked because opening is not enough: a directory such as "Europe" or a file
  // shorter than four bytes fails the read.
  std::ifstream in(ZoneDir() + "/" + name, std::ios::binary);
  char magic[4] = {};
  return in.read(magic, 4) && std::memcmp(magic, "TZif", 4) == 0;
}

std::string GetLocationName(bool* absent) {
  std::lock_guard lock(g_mu);
  if (absent) *absent = false;
  if (!g_location.empty()) return g_location;
  std::string path = PbxPath(kNtpSettings);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // A machine that is no configured PBX (yet) has none: that is UTC, and no fault.
    if (errno == ENOENT) {
      if (absent) *absent = true;
      logging::DefaultLogger().Info(std::string("no ") + kNtpSettings + ": local time is UTC");
      return "";
    }
    logging::DefaultLogger().Error(std::string("stat ") + kNtpSettings + ": " + std::strerror(errno));
    return "";
  }
  std::string name;
  int rc = ini_parse(path.c_str(), OnEntry, &name);
  if (rc != 0) {
    std::string why = rc == -1 ? std::strerror(errno) : rc == -2 ? "out of memory" : "syntax error on line " + std::to_string(rc);
    logging::DefaultLogger().Error(std::string("load ") + kNtpSettings + ": " + why);
    return "";
  }
  g_location = name;
  logging::DefaultLogger().Info("use location " + name);
  return name;
}

void LoadLocalZone() {
  bool absent = false;
  std::string name = GetLocationName(&absent);
  SetLocalZone(absent ? "UTC" : name);
}

void SetLocalZone(const std::string& name) {
  if (name.empty() || name == "Local") return;
  // A TZ the C library cannot find silently means UTC under another name; saying UTC
  // outright keeps the offset and the zone abbreviation honest.
  ::setenv("TZ", ZoneExists(name) ? name.c_str() : "UTC0", 1);
  ::tzset();
}

}  // namespace utils
