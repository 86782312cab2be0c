#include "api/admin/charpmslink/charpmslink.h"
namespace charpmslink {
void AddRouter(http_server::RouterGroup&) {}
}  // namespace charpmslink
