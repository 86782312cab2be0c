#include "api/admin/admin.h"
namespace admin {
void AddRouter() {}
}  // namespace admin
