// One call-record collection for a hotel of 100 and of 500 rooms with news in every table,
// against the test MariaDB (scripts/services start DIR; source DIR/env): wall time and
// statement count, beside bare "SELECT 1" round trips on the same pool: as many as the
// collection issued, and as many as a collection of one statement per room and table and
// one mark per delivered row would issue (7 per room and 7 more: 707 for 100 rooms).
// Figures go to stderr (the collection's progress lines go to stdout, sent to /dev/null).
#include <fcntl.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/admin/charpmslink/handlers.h"
#include "api/admin/charpmslink/wakeup_results.h"
#include "storage/mysql/mysql.h"
#include "storage/redis/redis.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Env(const char* n) {
  const char* v = std::getenv(n);
  return v ? v : "";
}

// The storage calls report failure as a non-empty string; any such error ends the benchmark with
// status 1, as figures from a partly failed run would mean nothing.
void Must(const std::string& err, const std::string& what) {
  if (!err.empty()) {
    std::fprintf(stderr, "%s: %s\n", what.c_str(), err.c_str());
    std::exit(1);
  }
}

// Sends the schema one statement at a time. A statement ends at the first line that holds a
// semicolon, so the file must not put two statements on one line or a semicolon inside a literal
// or trailing comment.
void LoadSchema(mysql::Engine& db) {
  std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/deploy/dev-schema.sql");
  std::string line, stmt;
  while (std::getline(in, line)) {
    // rfind with position 0 is a prefix test: only lines that begin with "--" are skipped.
    if (line.rfind("--", 0) == 0) continue;
    stmt += line + "\n";
    if (line.find(';') != std::string::npos) {
      // Cuts at the last semicolon, so neither it nor any text after it on that line is sent.
      Must(db.Exec(stmt.substr(0, stmt.find_last_of(';')), {}), "schema");
      stmt.clear();
    }
  }
}

// Empties the tables and fills them again, so that each round starts from the same rows, whatever
// the previous collection changed. Every room gets one row in each of five tables, all with
// smdr_status '0': 100 rooms make 500 rows, plus the two rates.
void Populate(mysql::Engine& db, int rooms) {
  for (const char* t : {"t_pms_hmobile_room", "t_wake_up_call", "t_pms_charge", "t_pms_room_status", "t_call_log",
                        "t_bill_rate"})
    Must(db.Exec(std::string("TRUNCATE TABLE ") + t, {}), t);
  Must(db.Exec("insert into t_bill_rate (id, bill_unit) values (1, '60'), (2, '30')", {}), "rates");
  for (int i = 0; i < rooms; ++i) {
    // Extensions count up from 10000, so 500 rooms end at 10499 and all have five digits.
    std::string e = std::to_string(10000 + i);
    Must(db.Exec("insert into t_pms_hmobile_room (hotel_id, extension_id, dnd, smdr_status, action_date) "
                 "values ('H1', ?, ?, '0', '2024/03/05T10:00:00')",
                 {e, std::int64_t{i % 2}}),
         "room");
    Must(db.Exec("insert into t_pms_charge values ('H1', ?, 'minibar', 'water', '0', '2024/03/05T11:00:00')", {e}),
         "charge");
    Must(db.Exec("insert into t_pms_room_status values ('H1', ?, 'clean', 'm1', '0', '2024/03/05T12:00:00')", {e}),
         "status");
    Must(db.Exec("insert into t_wake_up_call values ('H1', ?, '2024-03-06 07:00', 'S', 'w1', "
                 "'2024/03/06T07:00:00', '0', '2024/03/05T13:00:00')",
                 {e}),
         "wakeup");
    // The rate id cycles through 0, 1 and 2: extension 10001 is billed by unit 60 and 10002 by
    // unit 30, while 10000 refers to rate 0, which has no row. Calls without a matching rate are
    // thus part of the load.
    Must(db.Exec("insert into t_call_log (call_src, call_dest_num, call_dest, call_type, start_time, trunk, "
                 "duration, bill_rate_id, bill_cost, smdr_status) values (?, '0044123', '0044123', 'outgoing', "
                 "'2024-03-05 08:00:01', 't1', '61', ?, '0.4500', '0')",
                 {e, std::to_string(i % 3)}),
         "call");
  }
}

// CPU time of this process (the collection's threads; the database is another process).
double ProcessCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Takes a copy, so sorting leaves the caller's order alone. The list must not be empty. Seven
// values give index 3, the true middle; an even count would give the upper of the two middle
// values.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  mysql::DataSource ds;
  ds.host = Env("VELMORA_TEST_MYSQL_HOST");
  ds.user = Env("VELMORA_TEST_MYSQL_USER");
  ds.password = Env("VELMORA_TEST_MYSQL_PASSWORD");
  ds.charset = "utf8";
  if (ds.host.empty()) {
    std::fprintf(stderr, "set VELMORA_TEST_MYSQL_* (scripts/services start DIR; source DIR/env)\n");
    return 2;
  }
  // The process id keeps runs at the same time on one server in separate databases.
  const std::string name = "smdr_bench_" + std::to_string(::getpid());
  {
    // The database does not exist yet, so this engine connects without naming one; the engine used
    // for the rest is made after ds.database is set.
    mysql::Engine admin(ds);
    Must(admin.Exec("CREATE DATABASE `" + name + "`", {}), "create database");
  }
  ds.database = name;
  mysql::Engine db(ds);
  // A collection also reads the stored wake-up results, as in service.
  std::string redis_err;
  auto redis_client = redis::Open(Env("VELMORA_TEST_REDIS_HOST"), Env("VELMORA_TEST_REDIS_PORT"), "", &redis_err);
  // A Redis error alone is only reported; the run ends only when there is no client object to pass
  // on.
  if (!redis_err.empty())
    std::fprintf(stderr, "redis: %s (the collections go without the wake-up results)\n", redis_err.c_str());
  if (!redis_client) return 1;
  charpmslink::WakeupResults wakeup_results(db, *redis_client);
  charpmslink::LinkState link;
  const charpmslink::Stores stores{db, wakeup_results, link};
  LoadSchema(db);

  int devnull = ::open("/dev/null", O_WRONLY);
  // A second descriptor for the real standard output, from which descriptor 1 is restored after
  // each collection.
  int saved = ::dup(1);
  constexpr int kRounds = 7;
  // Runs n trivial statements one after another and returns the milliseconds, which is the bare
  // cost of that many round trips without the collection's queries or processing.
  auto round_trips = [&](std::uint64_t n) {
    auto s0 = Clock::now();
    for (std::uint64_t i = 0; i < n; ++i) Must(db.Exec("SELECT 1", {}), "select 1");
    return std::chrono::duration<double, std::milli>(Clock::now() - s0).count();
  };
  for (int rooms : {100, 500}) {
    std::vector<double> collect_ms, select_ms, former_ms, cpu_ms;
    std::uint64_t statements = 0;
    std::size_t records = 0;
    // For 500 rooms this is 7 * 500 + 7 = 3507 statements.
    const std::uint64_t former = 7 * static_cast<std::uint64_t>(rooms) + 7;
    for (int round = 0; round < kRounds; ++round) {
      // Filling the tables comes before the clocks and the statement count are read, so its
      // inserts are in none of the figures.
      Populate(db, rooms);
      std::vector<adminModel::TextSMDRinfo> out;
      // Flushed before descriptor 1 is switched, or text already buffered would end up in
      // /dev/null.
      std::fflush(stdout);
      ::dup2(devnull, 1);
      auto before = db.StatementCount();
      double c0 = ProcessCpuMs();
      auto t0 = Clock::now();
      std::string err = charpmslink::CollectSMDR(stores, "H1", &out);
      auto t1 = Clock::now();
      cpu_ms.push_back(ProcessCpuMs() - c0);
      // Flushed while descriptor 1 still points to /dev/null; otherwise the collection's buffered
      // lines would appear on the real output after the switch back.
      std::fflush(stdout);
      ::dup2(saved, 1);
      Must(err, "collect");
      // Must be read before round_trips, whose statements go through the same engine and raise the
      // same counter. The count and the record number printed are those of the last round, while
      // the times are medians of all rounds.
      statements = db.StatementCount() - before;
      records = out.size();
      collect_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      select_ms.push_back(round_trips(statements));
      former_ms.push_back(round_trips(former));
    }
    // Each ratio below divides the collection's time by that of the bare round trips: near 1 means
    // the round trips account for nearly all of it, below 1 that the collection was faster.
    double c = Median(collect_ms), s = Median(select_ms), f = Median(former_ms), cpu = Median(cpu_ms);
    std::fprintf(stderr,
                 "SMDR collection, %d rooms, news in every table (median of %d rounds)\n"
                 "  records delivered              %zu\n"
                 "  statements issued              %llu\n"
                 "  collection wall time           %.1f ms (velmora's own CPU %.1f ms)\n"
                 "  as many SELECT 1               %.1f ms   ratio %.2f\n"
                 "  %4llu SELECT 1 (former count)   %.1f ms   ratio %.2f\n",
                 rooms, kRounds, records, static_cast<unsigned long long>(statements), c, cpu, s, c / s,
                 static_cast<unsigned long long>(former), f, c / f);
  }
  Must(db.Exec("DROP DATABASE `" + name + "`", {}), "drop database");
  return 0;
}
