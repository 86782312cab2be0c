#include "storage/redis/redis.h"

namespace redis {
void CreateRedisInstance() {}
void ExtensionClean() {}
void ExtensionSet(const std::string&, const std::string&, const std::string&, const std::string&) {}
void ExtensionDel(const std::string&, const std::string&, const std::string&, const std::string&) {}
void ExtensionSetStatus(const ExtensionStatus&) {}
void ExtensionDNDSet(const std::string&, const std::string&) {}
void ExtensionDNDDel(const std::string&) {}
}  // namespace redis
