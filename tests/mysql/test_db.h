// A private database on the test MariaDB (the one scripts/test starts) with the development
// schema loaded, and an engine on it for the code under test. One per test process, so
// tests that CTest runs side by side never see each other's rows.
#pragma once

#include <string>
#include <vector>

#include "storage/mysql/mysql.h"

namespace testdb {

// Settings of the test server from VELMORA_TEST_MYSQL_*; fails the test when they are absent.
mysql::DataSource ServerSettings();

// Creates the database (named after the process), loads deploy/dev-schema.sql, makes an
// engine on it (Engine()), and drops it again at process exit.
void InstallPrivateDatabase();
const std::string& DatabaseName();
// The engine on the private database, for the code under test; InstallPrivateDatabase first.
mysql::Engine& Engine();

// Empties every table of the schema.
void TruncateAll();

// Runs a statement on the private database, failing the test on error.
void Exec(const std::string& sql, const mysql::Args& args = {});
std::vector<mysql::Row> Rows(const std::string& sql, const mysql::Args& args = {});
std::string Scalar(const std::string& sql, const mysql::Args& args = {});

}  // namespace testdb
