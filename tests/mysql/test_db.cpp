/*
 * Gives the database tests a private database on a real server, plus short helpers to run SQL on
 * it. InstallPrivateDatabase must come first: it creates the database, loads the schema and stores
 * the shared engine that the helpers use. Later calls do nothing, and the database is dropped when
 * the process exits. The helpers record a failed statement as a test failure and then carry on.
 */
#include "test_db.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace testdb {

namespace {
std::string g_name;
std::unique_ptr<mysql::Engine> g_engine;
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
// Splits the schema by line: a line containing a semicolon ends a statement, which is cut at the
// last semicolon. The schema file therefore needs each statement to end on a line of its own, with
// no semicolon earlier inside it.
std::vector<std::string> SchemaStatements() {
  std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/deploy/dev-schema.sql");
  std::stringstream text;
  text << in.rdbuf();
  std::vector<std::string> out;
  std::string stmt, line;
  std::istringstream lines(text.str());
  while (std::getline(lines, line)) {
    if (line.rfind("--", 0) == 0) continue;
    stmt += line + "\n";
    if (line.find(';') != std::string::npos) {
      out.push_back(stmt.substr(0, stmt.find_last_of(';')));
      stmt.clear();
    }
  }
  return out;
}
}  // namespace

mysql::DataSource ServerSettings() {
  mysql::DataSource ds;
  ds.host = Env("VELMORA_TEST_MYSQL_HOST");
  ds.user = Env("VELMORA_TEST_MYSQL_USER");
  ds.password = Env("VELMORA_TEST_MYSQL_PASSWORD");
  ds.charset = "utf8mb4";
  if (ds.host.empty()) ADD_FAILURE() << "VELMORA_TEST_MYSQL_HOST is not set: run through scripts/test";
  return ds;
}

void InstallPrivateDatabase() {
  if (!g_name.empty()) return;
  // The process id keeps test programs that run at the same time apart.
  g_name = "pms_test_" + std::to_string(::getpid());
  {
    // Connects without naming a database, since the private one does not exist yet.
    mysql::Engine admin(ServerSettings());
    ASSERT_EQ(admin.Exec("DROP DATABASE IF EXISTS `" + g_name + "`", {}), "");
    ASSERT_EQ(admin.Exec("CREATE DATABASE `" + g_name + "` CHARACTER SET utf8mb4", {}), "");
  }
  mysql::DataSource ds = ServerSettings();
  ds.database = g_name;
  auto engine = std::make_unique<mysql::Engine>(ds);
  for (const auto& stmt : SchemaStatements()) ASSERT_EQ(engine->Exec(stmt, {}), "") << stmt;
  g_engine = std::move(engine);
  // Registered after g_name was constructed, so it runs before that string is destroyed.
  std::atexit([] {
    mysql::Engine admin(ServerSettings());
    admin.Exec("DROP DATABASE IF EXISTS `" + g_name + "`", {});
  });
}

const std::string& DatabaseName() { return g_name; }

mysql::Engine& Engine() {
  if (!g_engine) ADD_FAILURE() << "InstallPrivateDatabase was not called";
  return *g_engine;
}

void TruncateAll() {
  // A table that tests write to must be listed here, or its rows carry over into the next test.
  for (const char* t : {"t_pms_hmobile_room", "t_wake_up_call", "t_pms_charge", "t_pms_room_status",
                        "t_firewall_geoip", "t_dial_plan", "t_extension_digital", "t_call_log", "t_bill_rate"})
    Exec(std::string("TRUNCATE TABLE ") + t);
}

void Exec(const std::string& sql, const mysql::Args& args) {
  EXPECT_EQ(Engine().Exec(sql, args), "") << sql;
}

std::vector<mysql::Row> Rows(const std::string& sql, const mysql::Args& args) {
  std::vector<mysql::Row> rows;
  EXPECT_EQ(Engine().Query(sql, args, &rows), "") << sql;
  return rows;
}

std::string Scalar(const std::string& sql, const mysql::Args& args) {
  mysql::ResultSet rs;
  EXPECT_EQ(Engine().Exec(sql, args, &rs), "") << sql;
  // The two markers keep a missing row and a NULL apart from empty text.
  if (rs.rows.empty() || rs.rows[0].empty()) return "<no row>";
  return rs.rows[0][0].value_or("<null>");
}

}  // namespace testdb
