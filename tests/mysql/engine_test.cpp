// The database engine and its table mapping, against the real MariaDB of scripts/test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "api/admin/adminModel/tables.h"
#include "configs/config.h"
#include "storage/mysql/mysql.h"
#include "test_db.h"

namespace {

using adminModel::GeoipRule;
using adminModel::TabCharge;
using adminModel::TabPmsHmobileRoom;

TEST(DataSource, ParsesAndRedacts) {
  struct Case {
    std::string text;
    bool ok;
    std::string user, password, host, db, charset, redacted;
  };
  // The first colon ends the user and the @ before tcp ends the password, so a password may hold
  // both characters: "u:p@w@tcp(" gives user u and password p@w. An empty password or host is
  // accepted and stays empty. The refused texts lack the slash after the address, lack the closing
  // bracket, or name a protocol other than tcp.
  const Case cases[] = {
      {"pbx:s3cr:et@tcp(10.0.0.5:3306)/asterisk?charset=utf8", true, "pbx", "s3cr:et", "10.0.0.5", "asterisk",
       "utf8", "pbx:@tcp(10.0.0.5:3306)/asterisk?charset=utf8"},
      {"u:p@w@tcp(db:3306)/x?charset=utf8", true, "u", "p@w", "db", "x", "utf8", "u:@tcp(db:3306)/x?charset=utf8"},
      {"u:@tcp(:3306)/x?charset=utf8", true, "u", "", "", "x", "utf8", "u:@tcp(:3306)/x?charset=utf8"},
      {"u:p@tcp(db:3306)", false, "", "", "", "", "", ""},
      {"u:p@tcp(db:3306/x", false, "", "", "", "", "", ""},
      {"u:p@unix(/s)/x", false, "", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    mysql::DataSource ds;
    std::string err;
    EXPECT_EQ(mysql::ParseDataSource(c.text, &ds, &err), c.ok) << c.text << " " << err;
    if (!c.ok) {
      // A refusal must come with a reason. The loop then moves on, because the output fields mean
      // nothing for a refused text.
      EXPECT_NE(err, "") << c.text;
      continue;
    }
    EXPECT_EQ(ds.user, c.user);
    EXPECT_EQ(ds.password, c.password);
    EXPECT_EQ(ds.host, c.host);
    EXPECT_EQ(ds.port, 3306u);
    EXPECT_EQ(ds.database, c.db);
    EXPECT_EQ(ds.charset, c.charset);
    // Redaction removes just the password and keeps the colon, so the result still has the shape
    // of a data source.
    EXPECT_EQ(mysql::RedactDataSource(c.text), c.redacted);
  }
}

class EngineTest : public ::testing::Test {
 protected:
  // The database is created on the first call in the process and reused afterwards; emptying the
  // tables is what gives each test a fresh start. The order matters, since TruncateAll runs its
  // statements on the engine that the install creates.
  void SetUp() override {
    testdb::InstallPrivateDatabase();
    testdb::TruncateAll();
  }
  mysql::Engine& db() { return testdb::Engine(); }

  // The accented letter and the apostrophe are there on purpose: they come back unchanged only if
  // the connection's character set and the passing of values are right.
  static TabPmsHmobileRoom Guest(const std::string& exten) {
    TabPmsHmobileRoom r;
    r.Action = "CHKI";
    r.HotelId = "H1";
    r.ExtensionId = exten;
    r.ExtensionName = "Room " + exten;
    r.GuestName = "Zoë";
    r.GuestSurname = "O'Brien";
    r.Cos = "2";
    r.WaitingMessage = true;
    r.Dnd = true;
    r.SmdrStatus = "0";
    r.ActionDate = "2024/03/05T14:07:09";
    return r;
  }
  // Sets two columns and leaves the rest to the schema's defaults. Later tests rely on those
  // defaults: guest_name starts empty and cos starts as 1.
  void AddRoom(const std::string& exten) {
    testdb::Exec("insert into t_pms_hmobile_room (extension_id, hotel_id) values (?, 'H1')", {exten});
  }
};

TEST_F(EngineTest, UpdateAllWritesEveryColumnAndFalseAsZero) {
  AddRoom("101");
  ASSERT_EQ(db().UpdateAll("extension_id = ?", {"101"}, Guest("101")), "");
  TabPmsHmobileRoom read;
  bool found = false;
  ASSERT_EQ(db().Get("extension_id = ?", {"101"}, &read, &found), "");
  ASSERT_TRUE(found);
  EXPECT_EQ(read.GuestName, "Zoë");
  EXPECT_EQ(read.GuestSurname, "O'Brien");
  EXPECT_TRUE(read.WaitingMessage);
  EXPECT_TRUE(read.Dnd);
  EXPECT_EQ(read.ActionDate, "2024/03/05T14:07:09");

  // Empty and false are values too: an update of all columns writes them.
  TabPmsHmobileRoom blank;
  // The key column is among the columns written, so it has to be set again here or the row would
  // lose its extension.
  blank.ExtensionId = "101";
  ASSERT_EQ(db().UpdateAll("extension_id = ?", {"101"}, blank), "");
  // The two flags give "00", then each bar is followed by an empty text, hence "00||". A NULL in
  // one of the columns would turn the whole concat into NULL, so this also shows that real empty
  // values were stored.
  EXPECT_EQ(testdb::Scalar("select concat(dnd, waiting_message, '|', guest_name, '|', cos) from t_pms_hmobile_room"),
            "00||");
}

TEST_F(EngineTest, UpdateNamedColumnsLeavesTheOthers) {
  AddRoom("101");
  ASSERT_EQ(db().UpdateAll("extension_id = ?", {"101"}, Guest("101")), "");
  TabPmsHmobileRoom change;
  change.Action = "DND";
  change.Dnd = false;
  // Set in the record but missing from the column list below, so it must not reach the table. Dnd
  // is the opposite case: it is false, yet listed, and so the stored 1 becomes 0.
  change.GuestName = "not written";
  ASSERT_EQ(db().UpdateCols("extension_id = ?", {"101"}, {"action", "dnd"}, change), "");
  auto rows = testdb::Rows("select action, dnd, guest_name, waiting_message from t_pms_hmobile_room");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["action"], "DND");
  EXPECT_EQ(rows[0]["dnd"], "0");
  EXPECT_EQ(rows[0]["guest_name"], "Zoë");
  EXPECT_EQ(rows[0]["waiting_message"], "1");

  EXPECT_NE(db().UpdateCols("extension_id = ?", {"101"}, {"no_such_column"}, change), "");
}

TEST_F(EngineTest, NoMatchingRowIsNoError) {
  EXPECT_EQ(db().UpdateAll("extension_id = ?", {"999"}, Guest("999")), "");
  TabPmsHmobileRoom keep;
  keep.GuestName = "untouched";
  // Starts as true so that the check below proves Get clears it when no row matches. The record
  // passed in must also keep its old contents.
  bool found = true;
  EXPECT_EQ(db().Get("extension_id = ?", {"999"}, &keep, &found), "");
  EXPECT_FALSE(found);
  EXPECT_EQ(keep.GuestName, "untouched");
  // An update that matches nothing must not turn into an insert.
  EXPECT_EQ(testdb::Scalar("select count(*) from t_pms_hmobile_room"), "0");
}

TEST_F(EngineTest, FindInsertDeleteAndFindAll) {
  for (int i = 0; i < 5; ++i) {
    TabCharge c;
    c.HotelId = "H1";
    // Rows 0 to 2 belong to extension 101 and rows 3 and 4 to 102. Odd rows are minibar, so 101
    // has one minibar charge (row 1) and two phone charges.
    c.ExtensionId = i < 3 ? "101" : "102";
    c.ChargeType = i % 2 ? "minibar" : "phone";
    c.SmdrStatus = "0";
    ASSERT_EQ(db().Insert(c), "");
  }
  std::vector<TabCharge> found;
  ASSERT_EQ(db().Find("extension_id = ?", {"101"}, std::nullopt, &found), "");
  EXPECT_EQ(found.size(), 3u);
  found.clear();
  // The third argument is a row limit: 2 of the 3 matching rows come back, while std::nullopt
  // above returned them all.
  ASSERT_EQ(db().Find("extension_id = ?", {"101"}, 2, &found), "");
  EXPECT_EQ(found.size(), 2u);

  // Non-empty fields of the record narrow a delete.
  TabCharge only_minibar;
  only_minibar.ChargeType = "minibar";
  ASSERT_EQ(db().Delete("extension_id = ?", {"101"}, only_minibar), "");
  EXPECT_EQ(testdb::Scalar("select count(*) from t_pms_charge where extension_id='101'"), "2");
  // An empty record adds no condition, so the where text alone decides and the two charges left
  // for 101 go. The 2 counted next are those of extension 102.
  ASSERT_EQ(db().Delete("extension_id = ?", {"101"}, TabCharge{}), "");
  EXPECT_EQ(testdb::Scalar("select count(*) from t_pms_charge"), "2");

  GeoipRule rule;
  rule.CountryName = "Iceland";
  ASSERT_EQ(db().Insert(rule), "");
  ASSERT_EQ(db().Insert(rule), "");
  std::vector<GeoipRule> rules;
  ASSERT_EQ(db().FindAll(&rules), "");
  ASSERT_EQ(rules.size(), 2u);
  // The test sets no ID. Numbering starts at 1 because TRUNCATE in SetUp also resets the table's
  // auto-increment counter.
  EXPECT_EQ(rules[0].ID, 1);
  EXPECT_EQ(rules[1].ID, 2);
  EXPECT_EQ(rules[1].CountryName, "Iceland");
}

TEST_F(EngineTest, RawQueryRowsAsTextWithNullEmpty) {
  // Long enough to show that a text column is not cut off at a small fixed buffer size.
  std::string long_text(5000, 'x');
  auto rows = testdb::Rows("select null as n, 42 as i, 1.5 as d, ? as s, ? as bound_int", {long_text, std::int64_t{-7}});
  ASSERT_EQ(rows.size(), 1u);
  // A Row cannot tell NULL from empty text. Code that needs the difference has to use Exec with a
  // ResultSet, whose cells are optional.
  EXPECT_EQ(rows[0]["n"], "");
  EXPECT_EQ(rows[0]["i"], "42");
  EXPECT_EQ(rows[0]["d"], "1.5");
  EXPECT_EQ(rows[0]["s"], long_text);
  EXPECT_EQ(rows[0]["bound_int"], "-7");
  // An UPDATE through the raw query returns no rows.
  std::vector<mysql::Row> none;
  EXPECT_EQ(db().Query("update t_call_log set smdr_status='1'", {}, &none), "");
  EXPECT_TRUE(none.empty());
}

TEST_F(EngineTest, ValuesAreBoundNeverSpliced) {
  AddRoom("101");
  // Spliced between quotes, this would read extension_id = '101' or '1'='1' and match every row,
  // so room 101 would get a guest name. Bound as a value it is one odd extension that matches
  // nothing.
  const std::string evil = "101' or '1'='1";
  ASSERT_EQ(db().UpdateCols("extension_id = ?", {evil}, {"guest_name"}, Guest("x")), "");
  EXPECT_EQ(testdb::Scalar("select guest_name from t_pms_hmobile_room"), "");
  auto rows = testdb::Rows("select ? as v", {evil});
  EXPECT_EQ(rows.at(0)["v"], evil);
}

TEST_F(EngineTest, FailedStatementReportsAndLeavesEngineUsable) {
  std::string err = db().Query("select nope from t_no_such_table", {});
  EXPECT_NE(err.find("t_no_such_table"), std::string::npos) << err;
  EXPECT_NE(db().Query("select ?", {}), "");  // argument count mismatch
  EXPECT_EQ(testdb::Scalar("select 1"), "1");
}

TEST_F(EngineTest, TransactionCommitsOrRollsBack) {
  AddRoom("101");
  // The error text returned by the callback decides the outcome: non-empty rolls back and is
  // reported to the caller, empty commits. The first update succeeds, so finding cos back at its
  // default of 1 proves the rollback.
  std::string err = db().Transaction([](mysql::Session& s) {
    EXPECT_EQ(s.Exec("update t_pms_hmobile_room set cos='7'", {}), "");
    return s.Exec("update t_no_such_table set x=1", {});
  });
  EXPECT_NE(err, "");
  EXPECT_EQ(testdb::Scalar("select cos from t_pms_hmobile_room"), "1");
  EXPECT_EQ(db().Transaction([](mysql::Session& s) { return s.Exec("update t_pms_hmobile_room set cos='7'", {}); }),
            "");
  EXPECT_EQ(testdb::Scalar("select cos from t_pms_hmobile_room"), "7");
}

TEST_F(EngineTest, ConcurrentStatementsShareThePool) {
  AddRoom("101");
  // The threads count failures here and the main thread checks the sum once after joining them.
  // All of them write the same row, so a reader can only expect one row, not a particular name.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        TabPmsHmobileRoom r;
        r.GuestName = std::to_string(t * 1000 + i);
        if (!db().UpdateCols("extension_id = ?", {"101"}, {"guest_name"}, r).empty()) ++failures;
        std::vector<mysql::Row> rows;
        if (!db().Query("select guest_name from t_pms_hmobile_room where extension_id=?", {"101"}, &rows).empty() ||
            rows.size() != 1)
          ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(EngineTest, EchoWritesStatementsWithArgumentsToStdout) {
  db().SetEcho(true);
  testing::internal::CaptureStdout();
  testdb::Scalar("select ? as marker", {"echo-me"});
  std::string out = testing::internal::GetCapturedStdout();
  // The engine is shared by the whole process, so echo must be off again before other tests run.
  // The second capture confirms that it is.
  db().SetEcho(false);
  EXPECT_NE(out.find("[mysql]"), std::string::npos) << out;
  EXPECT_NE(out.find("select ? as marker [echo-me]"), std::string::npos) << out;
  EXPECT_NE(out.find("ms"), std::string::npos) << out;

  testing::internal::CaptureStdout();
  testdb::Scalar("select ? as marker", {"quiet"});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Open against the test server: below level 5 the layer's lines go to the info log file and
// statements stay off standard output; from 5 on they are echoed.
TEST(Open, LogOutputFollowsTheLevel) {
  testdb::InstallPrivateDatabase();
  auto ds = testdb::ServerSettings();
  char dir[] = "/tmp/pms-log-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  auto& conf = configs::Conf();
  conf.mysqlDBHost = ds.host;
  conf.mysqlDBUser = ds.user;
  conf.mysqlDBSecret = ds.password;
  conf.mysqlDBName = testdb::DatabaseName();
  conf.logInfoPath = std::string(dir) + "/info.log";

  for (unsigned level : {4u, 5u}) {
    conf.LogLevel = level;
    auto engine = mysql::Open();
    // Capturing starts after Open, so just the output of the statement itself is judged.
    testing::internal::CaptureStdout();
    mysql::ResultSet rs;
    EXPECT_EQ(engine->Exec("select ? as probe", {"level-probe"}, &rs), "");
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(rs.rows.size(), 1u);
    EXPECT_EQ(rs.rows[0][0].value_or(""), "level-probe");
    // One comparison covers both levels: the probe must be absent from standard output at 4 and
    // present at 5.
    EXPECT_EQ(out.find("level-probe") != std::string::npos, level >= 5) << level << ": " << out;
    // A failing statement at level 4 gives the log file an error line that names the missing
    // table, which is looked for after the loop.
    if (level < 5) EXPECT_NE(engine->Query("select 1 from t_missing_for_log", {}), "");
  }
  std::ifstream log(conf.logInfoPath);
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find("[mysql] "), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("t_missing_for_log"), std::string::npos) << text.str();
  // Connecting used the password, but it must not show up in what was logged.
  EXPECT_EQ(text.str().find(ds.password), std::string::npos);
  // The log file has to go first, because rmdir removes only an empty directory.
  std::remove(conf.logInfoPath.c_str());
  ::rmdir(dir);
}

// A database that accepts the connection but never answers, and one that is slow to answer
// a statement: both end within their time limit, with an error that names the limit, and
// the engine serves the next statement.
TEST(EngineTimeLimits, SilentServerAndSlowStatement) {
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 8), 0);  // the kernel completes connections nobody accepts
  // The port was left at 0 in bind, so the kernel picked a free one; this call reads back which.
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  mysql::DataSource ds;
  ds.host = "127.0.0.1";
  ds.port = ntohs(addr.sin_port);
  ds.user = "nobody";
  mysql::Engine stuck(ds);
  stuck.SetTimeouts(1, 1, 1);
  auto start = std::chrono::steady_clock::now();
  // The TCP connection succeeds, but in this protocol the server speaks first, so the client waits
  // for a greeting that never comes until its limit ends the wait.
  std::string err = stuck.Ping();
  auto took = std::chrono::steady_clock::now() - start;
  ::close(silent);
  EXPECT_NE(err.find("time limit"), std::string::npos) << err;
  EXPECT_LT(took, std::chrono::seconds(5)) << err;

  testdb::InstallPrivateDatabase();
  auto settings = testdb::ServerSettings();
  settings.database = testdb::DatabaseName();
  mysql::Engine slow(settings);
  slow.SetTimeouts(5, 1, 1);
  start = std::chrono::steady_clock::now();
  // The statement would take 4 s against a limit of 1 s. The bound of 3.5 s below shows that the
  // call came back before the sleep could end.
  err = slow.Query("SELECT SLEEP(4)", {});
  took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(err.find("(no answer within the 1 s read time limit)"), std::string::npos) << err;
  EXPECT_LT(took, std::chrono::milliseconds(3500)) << err;
  std::vector<mysql::Row> rows;
  // Getting "after" back shows that this statement reads its own answer and not a late one from
  // the sleep.
  EXPECT_EQ(slow.Query("SELECT ? AS v", {"after"}, &rows), "");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["v"], "after");
}

}  // namespace
