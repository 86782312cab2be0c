// The database engine on the PBX's MySQL/MariaDB database.
#pragma once

namespace mysql {
void CreateDBInstance();
}  // namespace mysql
