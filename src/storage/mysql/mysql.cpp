#include "storage/mysql/mysql.h"

namespace mysql {
void CreateDBInstance() {}
}  // namespace mysql
