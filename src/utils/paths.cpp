/*
 * Prefixes PBX paths with a root that is read from the environment anew on each call.
 */
#include "utils/paths.h"

#include <sys/stat.h>

#include <cstdlib>

namespace utils {

std::string PbxPath(std::string_view logical) {
  const char* root = std::getenv("VELMORA_ROOT");
  std::string r = (root && *root) ? root : "/";
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  // A root of "/srv/t/" turns "/etc/x" into "/srv/t/etc/x"; "/" adds nothing.
  if (r == "/") return std::string(logical);
  return r + std::string(logical);
}

bool PathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace utils
