#include "api/admin/zoho/zoho.h"
namespace zoho {
void AddRouter(http_server::RouterGroup&) {}
}  // namespace zoho
