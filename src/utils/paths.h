#pragma once
#include <string>
#include <string_view>

namespace utils {
// Resolves a fixed PBX path ("/etc/asterisk/...", "/etc/scripts/...", "/usr/sbin/asterisk",
// "/var/spool/asterisk/...") under the root taken from VELMORA_ROOT (default "/"), so that
// tests and the demo never touch the machine's own files. Messages keep the logical path.
std::string PbxPath(std::string_view logical);

// True when the file or directory can be examined; false for every error.
bool PathExists(const std::string& path);
}  // namespace utils
