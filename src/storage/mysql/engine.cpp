/*
 * Runs SQL over a bounded pool of connections, each with its own cache of prepared statements, and
 * reports failure as text, with an empty string for success. Single statements borrow a connection
 * through Acquire, run on it and hand it back through Release, while Transaction keeps one
 * connection from BEGIN to COMMIT or ROLLBACK and lends it out as a Session. Both ways meet in
 * Run, which flags whether the link is lost, and that flag decides between reuse and closing. The
 * mutex mu_ guards the pool and log_mu_ the log output; connecting, running statements and closing
 * happen outside mu_.
 */
#include <errno.h>
#include <mysql.h>
#include <errmsg.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "storage/mysql/mysql.h"

namespace mysql {

namespace {

// Go's database/sql keeps two idle connections; a PBX box serves a handful of PMS requests
// at a time, so a few more idle ones spare reconnects without holding server threads.
constexpr std::size_t kMaxIdle = 8;
// Counts idle connections, lent ones and those still being connected.
constexpr std::size_t kMaxOpen = 32;
// Limits one wait for a free connection; a caller still without one then gets an error instead of
// hanging.
constexpr auto kPoolWait = std::chrono::seconds(30);
// A prepared handle costs server memory; a connection keeps at most this many.
constexpr std::size_t kMaxCachedStatements = 128;

// True for errors after which the connection must not go back to the pool. Out-of-sync counts too:
// the socket may be up, but client and server no longer agree on whose turn it is.
bool ConnectionLost(unsigned err) {
  return err == CR_CONNECTION_ERROR || err == CR_CONN_HOST_ERROR || err == CR_SERVER_GONE_ERROR ||
         err == CR_SERVER_LOST || err == CR_SERVER_LOST_EXTENDED || err == CR_COMMANDS_OUT_OF_SYNC ||
         err == 1927 /* ER_CONNECTION_KILLED */ || err == 1053 /* ER_SERVER_SHUTDOWN */;
}

// Leaves out the catch-all state HY000, which says nothing beyond the code. Code 1062 with state
// 23000 gives "Error 1062 (23000): ...", code 2006 with HY000 gives "Error 2006: ...".
std::string ErrorText(unsigned code, const char* state, const char* msg) {
  if (state && *state && std::strcmp(state, "HY000") != 0) return fmt::format("Error {} ({}): {}", code, state, msg);
  return fmt::format("Error {}: {}", code, msg);
}

// Local time with microseconds, padded to six digits so that 42 µs prints as ".000042" and lines
// sort as text.
std::string Timestamp() {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  std::tm tm{};
  ::localtime_r(&tv.tv_sec, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return fmt::format("{}.{:06d}", buf, static_cast<int>(tv.tv_usec));
}

}  // namespace

// One server link and the statements prepared on it. A prepared statement exists only on the
// connection that prepared it, so the cache lives and dies with the link. One thread at a time
// uses it: whoever took it from the pool.
class Connection {
 public:
  explicit Connection(MYSQL* h) : handle(h) {}
  ~Connection() {
    // Statements go first, while the link they belong to can still tell the server to free them.
    for (auto& [sql, stmt] : stmts) mysql_stmt_close(stmt);
    mysql_close(handle);
  }
  // Without a round trip: a socket the server closed reads end-of-file, and a server that
  // dropped us for idling has sent an error packet nobody asked for.
  bool Alive() const {
    my_socket fd = mysql_get_socket(handle);
    if (fd < 0) return false;
    char c;
    // MSG_PEEK leaves a waiting byte in place and MSG_DONTWAIT keeps the check from blocking. Only
    // "nothing to read yet" means usable: 0 is end-of-file, and 1 means data arrived while no
    // statement was running.
    ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  // Drops a statement after a failure, so the next use of the same SQL prepares it afresh. Unknown
  // SQL is ignored.
  void Forget(const std::string& sql) {
    auto it = stmts.find(sql);
    if (it == stmts.end()) return;
    mysql_stmt_close(it->second);
    stmts.erase(it);
  }

  MYSQL* handle;
  // Keyed by the exact SQL text: two texts that differ only in a literal take two entries, whereas
  // values passed as arguments share one.
  std::map<std::string, MYSQL_STMT*, std::less<>> stmts;
};

// The first match wins and case matters; -1 when no column has the name, so check before indexing.
int ResultSet::ColumnIndex(std::string_view name) const {
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i] == name) return static_cast<int>(i);
  return -1;
}

Engine::Engine(DataSource ds) : ds_(std::move(ds)) {
  static std::once_flag once;
  // Library initialisation is not thread-safe, so it happens once per process, before an engine
  // can open a connection.
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

Engine::~Engine() = default;

void Engine::SetLogFile(std::FILE* file) {
  std::lock_guard lock(log_mu_);
  // The engine only borrows this file: the caller keeps it open while it is set. With null,
  // LogLine falls back to stdout when echo is on and otherwise drops the line.
  log_file_ = file;
}

void Engine::OwnLogFile(std::FILE* file) {
  // Swapping under the lock keeps LogLine from being halfway through a write to the file being
  // replaced.
  std::lock_guard lock(log_mu_);
  owned_log_.reset(file);
  log_file_ = file;
}

void Engine::LogLine(std::string_view kind, std::string_view text) {
  std::lock_guard lock(log_mu_);
  std::FILE* out = log_file_ ? log_file_ : (echo_.load() ? stdout : nullptr);
  if (!out) return;
  // Built whole and written under the lock, so lines from different threads do not mix.
  std::string line = fmt::format("[mysql] {} [{}] {}\n", Timestamp(), kind, text);
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

// Prints a statement with its arguments separated by blanks, e.g. "[1001 5]", and its duration. It
// goes to stdout even when a log file is set, and costs only a flag check when echo is off.
void Engine::Echo(std::string_view sql, const Args& args, std::chrono::steady_clock::duration took,
                  const std::string& err) {
  if (!echo_.load()) return;
  std::string list;
  for (const auto& a : args) {
    if (!list.empty()) list += ' ';
    std::visit([&](const auto& v) { list += fmt::format("{}", v); }, a);
  }
  double ms = std::chrono::duration<double, std::milli>(took).count();
  std::string line = fmt::format("[mysql] {} [SQL] {} [{}] - {:.3f}ms{}\n", Timestamp(), sql, list, ms,
                                 err.empty() ? "" : " error: " + err);
  std::lock_guard lock(log_mu_);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Hands out a live idle connection if there is one, opens a new one if the limit allows, and
// otherwise waits. On success the caller owns the connection and must give it to Release, or its
// place in open_ is never freed.
std::string Engine::Acquire(std::unique_ptr<Connection>* conn) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!idle_.empty()) {
      // Takes the one returned last, which has had the least time to be dropped for idling.
      auto c = std::move(idle_.back());
      idle_.pop_back();
      if (c->Alive()) {
        *conn = std::move(c);
        return "";
      }
      // The dead connection gives up its place before the lock is released; logging and closing
      // can be slow and must not hold up other threads. Looping then tries the next idle one, so a
      // server restart clears out stale connections one by one.
      --open_;
      lock.unlock();
      LogLine("warn", "dropping a connection the server has closed");
      c.reset();
      lock.lock();
      continue;
    }
    if (open_ < kMaxOpen) break;
    // The predicate is checked again under the lock, so a wake-up whose connection went to another
    // thread just waits on.
    if (!cv_.wait_for(lock, kPoolWait, [&] { return !idle_.empty() || open_ < kMaxOpen; }))
      return "mysql: no free connection in the pool";
  }
  // Reserves the place before unlocking. Connecting can take seconds, and without the reservation
  // several threads could see 31 open and all go past 32.
  ++open_;
  lock.unlock();

  MYSQL* h = mysql_init(nullptr);
  std::string err;
  auto started = std::chrono::steady_clock::now();
  if (!h) {
    err = "mysql: out of memory";
  } else {
    // These options take effect only when set before mysql_real_connect; a limit of 0 leaves the
    // library's default.
    unsigned timeout = connect_timeout_.load();
    if (timeout > 0) mysql_optionsv(h, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    unsigned read_timeout = read_timeout_.load();
    if (read_timeout > 0) mysql_optionsv(h, MYSQL_OPT_READ_TIMEOUT, &read_timeout);
    unsigned write_timeout = write_timeout_.load();
    if (write_timeout > 0) mysql_optionsv(h, MYSQL_OPT_WRITE_TIMEOUT, &write_timeout);
    if (!ds_.charset.empty()) mysql_optionsv(h, MYSQL_SET_CHARSET_NAME, ds_.charset.c_str());
    // A value a column cannot hold must fail its statement, not be cut or turned into "?"
    // behind the PMS's back, whatever mode the PBX's server runs in.
    mysql_optionsv(h, MYSQL_INIT_COMMAND,
                   "SET SESSION sql_mode=CONCAT_WS(',', NULLIF(@@SESSION.sql_mode, ''), 'STRICT_ALL_TABLES')");
    // Locking reads must keep new rows out of the ranges they read until the transaction
    // ends (the call-record marks count rows before they mark them): InnoDB's next-key
    // locks do that at REPEATABLE READ only, whatever the server's default is.
    mysql_optionsv(h, MYSQL_INIT_COMMAND, "SET SESSION TRANSACTION ISOLATION LEVEL REPEATABLE READ");
    // Without a socket path TCP is forced, because the client library would otherwise take the
    // host name "localhost" to mean a local socket.
    if (ds_.unix_socket.empty()) {
      unsigned proto = MYSQL_PROTOCOL_TCP;
      mysql_optionsv(h, MYSQL_OPT_PROTOCOL, &proto);
    }
    const char* host = ds_.host.empty() ? "127.0.0.1" : ds_.host.c_str();
    if (!mysql_real_connect(h, ds_.unix_socket.empty() ? host : nullptr, ds_.user.c_str(), ds_.password.c_str(),
                            ds_.database.empty() ? nullptr : ds_.database.c_str(), ds_.port,
                            ds_.unix_socket.empty() ? nullptr : ds_.unix_socket.c_str(), 0)) {
      unsigned code = mysql_errno(h);
      err = ErrorText(code, mysql_sqlstate(h), mysql_error(h));
      // Adds the hint only when the whole limit has passed: with 5 s, a refusal after 10 ms keeps
      // its plain text.
      if (ConnectionLost(code) && timeout > 0 && std::chrono::steady_clock::now() - started >= std::chrono::seconds(timeout)) {
        err += fmt::format(" (no answer within the {} s connect time limit)", timeout);
      }
      mysql_close(h);
    }
  }
  if (!err.empty()) {
    // Returns the reserved place and wakes a waiter, which may now try to connect itself.
    lock.lock();
    --open_;
    cv_.notify_one();
    lock.unlock();
    LogLine("error", err);
    return err;
  }
  LogLine("debug", fmt::format("connected to {}:{}", ds_.host, ds_.port));
  *conn = std::make_unique<Connection>(h);
  return "";
}

// Takes back what Acquire gave. A broken connection, or one beyond the eight kept idle, is closed
// and its place freed; either way one waiter can go on.
void Engine::Release(std::unique_ptr<Connection> conn, bool healthy) {
  std::unique_lock lock(mu_);
  if (healthy && idle_.size() < kMaxIdle) {
    idle_.push_back(std::move(conn));
  } else {
    --open_;
  }
  cv_.notify_one();
  lock.unlock();
  conn.reset();  // closes outside the lock
}

namespace {

// Binds point into `args` and `lengths` instead of copying, so both must stay alive and unchanged
// until the statement has executed. The vectors get their full size up front, since growing would
// move the lengths already pointed at.
struct ParamBinds {
  std::vector<MYSQL_BIND> binds;
  std::vector<unsigned long> lengths;
  explicit ParamBinds(const Args& args) : binds(args.size()), lengths(args.size()) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      MYSQL_BIND& b = binds[i];
      std::memset(&b, 0, sizeof b);
      if (const auto* s = std::get_if<std::string>(&args[i])) {
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(s->data());
        b.buffer_length = s->size();
        lengths[i] = s->size();
        b.length = &lengths[i];
      } else {
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = const_cast<std::int64_t*>(&std::get<std::int64_t>(args[i]));
      }
    }
  }
};

// Fetches every row of an executed statement as text.
std::string FetchRows(MYSQL_STMT* stmt, MYSQL_RES* meta, ResultSet* out) {
  unsigned n = mysql_num_fields(meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  std::vector<std::string> names;
  for (unsigned i = 0; i < n; ++i) names.emplace_back(fields[i].name);
  constexpr unsigned long kInitial = 256;
  std::vector<std::vector<char>> bufs(n, std::vector<char>(kInitial));
  std::vector<unsigned long> lengths(n);
  std::vector<my_bool> nulls(n), errors(n);
  std::vector<MYSQL_BIND> binds(n);
  for (unsigned i = 0; i < n; ++i) {
    std::memset(&binds[i], 0, sizeof binds[i]);
    binds[i].buffer_type = MYSQL_TYPE_STRING;
    binds[i].buffer = bufs[i].data();
    // Most values fit here in one fetch; a longer one is cut, but `lengths` still reports its full
    // size.
    binds[i].buffer_length = kInitial;
    binds[i].length = &lengths[i];
    binds[i].is_null = &nulls[i];
    binds[i].error = &errors[i];
  }
  if (mysql_stmt_bind_result(stmt, binds.data())) return "";
  if (out) out->columns = names;
  for (;;) {
    int rc = mysql_stmt_fetch(stmt);
    if (rc == MYSQL_NO_DATA) break;
    // Only a marker: Run replaces it with the statement's own error text. A cut value returns a
    // different code and is handled below.
    if (rc == 1) return "fetch";
    // Rows nobody wants are still read to the end, or the connection could not take its next
    // command.
    if (!out) continue;
    std::vector<std::optional<std::string>> row(n);
    for (unsigned i = 0; i < n; ++i) {
      // SQL NULL stays an empty optional, distinct from an empty string.
      if (nulls[i]) continue;
      if (lengths[i] <= kInitial) {
        row[i] = std::string(bufs[i].data(), lengths[i]);
        continue;
      }
      // A 300-byte value exceeds the 256-byte buffer, so this column is fetched again from offset
      // 0 into a buffer of exactly 300.
      std::string big(lengths[i], '\0');
      MYSQL_BIND b{};
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = big.data();
      b.buffer_length = big.size();
      unsigned long len = 0;
      b.length = &len;
      if (mysql_stmt_fetch_column(stmt, &b, i, 0)) return "fetch";
      big.resize(std::min<unsigned long>(len, big.size()));
      row[i] = std::move(big);
    }
    out->rows.push_back(std::move(row));
  }
  return "";
}

}  // namespace

// Prepares or reuses the statement, executes it and collects the result. `broken` tells the caller
// to discard the connection, `retriable` that running the statement again cannot apply it twice.
std::string Engine::Run(Connection* conn, std::string_view sql, const Args& args, ResultSet* out, bool* broken,
                        bool* retriable) {
  *broken = false;
  *retriable = false;
  std::string key(sql);
  MYSQL_STMT* stmt = nullptr;
  if (auto it = conn->stmts.find(key); it != conn->stmts.end()) {
    stmt = it->second;
  } else {
    stmt = mysql_stmt_init(conn->handle);
    if (!stmt) {
      *broken = true;
      return ErrorText(mysql_errno(conn->handle), mysql_sqlstate(conn->handle), mysql_error(conn->handle));
    }
    if (mysql_stmt_prepare(stmt, key.data(), key.size())) {
      unsigned code = mysql_stmt_errno(stmt);
      std::string err = ErrorText(code, mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
      mysql_stmt_close(stmt);
      *broken = ConnectionLost(code);
      *retriable = *broken;  // nothing reached the server's tables yet
      return err;
    }
    // A full cache is emptied as a whole, which needs no record of use. The new statement is not
    // in it yet and survives.
    if (conn->stmts.size() >= kMaxCachedStatements) {
      for (auto& [s, st] : conn->stmts) mysql_stmt_close(st);
      conn->stmts.clear();
    }
    conn->stmts.emplace(key, stmt);
  }
  // A caller's mistake, found before anything is sent: the connection stays healthy and the
  // statement stays cached.
  if (mysql_stmt_param_count(stmt) != args.size())
    return fmt::format("mysql: statement needs {} arguments, {} given", mysql_stmt_param_count(stmt), args.size());
  ParamBinds params(args);
  // Code and text are copied first, because Forget closes the statement that holds them.
  auto fail = [&] {
    unsigned code = mysql_stmt_errno(stmt);
    std::string err = ErrorText(code, mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
    *broken = ConnectionLost(code);
    *retriable = code == CR_SERVER_GONE_ERROR;  // the statement was never sent
    conn->Forget(key);
    return err;
  };
  if (!args.empty() && mysql_stmt_bind_param(stmt, params.binds.data())) return fail();
  if (mysql_stmt_execute(stmt)) return fail();
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
  // No metadata means a statement without a result set, such as an UPDATE, so the row count is the
  // result.
  if (!meta) {
    if (out) out->affected_rows = mysql_stmt_affected_rows(stmt);
    return "";
  }
  std::string fetch_err = FetchRows(stmt, meta, out);
  mysql_free_result(meta);
  if (!fetch_err.empty()) return fail();
  // Ends this execution but keeps the statement prepared for its next use.
  mysql_stmt_free_result(stmt);
  return "";
}

std::string Engine::WithLimit(std::string err, bool lost, std::chrono::steady_clock::duration took) const {
  if (!lost || err.empty()) return err;
  // The connector reports a time limit as a lost connection; the time it took tells which.
  auto reached = [&](unsigned limit) {
    // The 200 ms of slack allow for timers that fire slightly early: with a 30 s limit, 29.8 s
    // already counts.
    return limit > 0 && took >= std::chrono::seconds(limit) - std::chrono::milliseconds(200);
  };
  if (unsigned read = read_timeout_.load(); reached(read)) {
    return err + fmt::format(" (no answer within the {} s read time limit)", read);
  }
  if (unsigned write = write_timeout_.load(); reached(write)) {
    return err + fmt::format(" (not sent within the {} s write time limit)", write);
  }
  return err;
}

// One statement inside a transaction. It is not retried: a new connection would lack the
// transaction's earlier work.
std::string Engine::ExecOn(Connection* conn, std::string_view sql, const Args& args, ResultSet* out,
                           bool* broken) {
  ++statements_;
  bool retriable = false;
  auto start = std::chrono::steady_clock::now();
  std::string err = Run(conn, sql, args, out, broken, &retriable);
  err = WithLimit(std::move(err), *broken, std::chrono::steady_clock::now() - start);
  Echo(sql, args, std::chrono::steady_clock::now() - start, err);
  if (!err.empty()) LogLine(*broken ? "warn" : "error", err);
  return err;
}

// Runs one statement on a pooled connection, at most twice. The second attempt needs a lost link
// and a statement that is known not to have run; otherwise a repeat could apply a write twice.
std::string Engine::Exec(std::string_view sql, const Args& args, ResultSet* out) {
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Connection> conn;
    if (std::string err = Acquire(&conn); !err.empty()) return err;
    ++statements_;
    bool broken = false, retriable = false;
    auto start = std::chrono::steady_clock::now();
    // Collected locally, so a failed attempt leaves the caller's `out` untouched.
    ResultSet rs;
    std::string err = Run(conn.get(), sql, args, out ? &rs : nullptr, &broken, &retriable);
    err = WithLimit(std::move(err), broken, std::chrono::steady_clock::now() - start);
    Echo(sql, args, std::chrono::steady_clock::now() - start, err);
    Release(std::move(conn), !broken);
    if (err.empty()) {
      if (out) *out = std::move(rs);
      return "";
    }
    LogLine(broken ? "warn" : "error", err);
    if (!(broken && retriable && attempt == 0)) return err;
  }
}

// Returns rows keyed by column name, added after what `rows` already holds. NULL becomes "", so
// callers who must tell them apart use Exec. Of two columns with the same name the later one wins;
// give them aliases in joins.
std::string Engine::Query(std::string_view sql, const Args& args, std::vector<Row>* rows) {
  ResultSet rs;
  std::string err = Exec(sql, args, &rs);
  if (!err.empty() || !rows) return err;
  for (const auto& r : rs.rows) {
    Row row;
    for (std::size_t i = 0; i < rs.columns.size(); ++i) row[rs.columns[i]] = r[i].value_or("");
    rows->push_back(std::move(row));
  }
  return "";
}

std::string Engine::Ping() {
  std::unique_ptr<Connection> conn;
  if (std::string err = Acquire(&conn); !err.empty()) return err;
  std::string err;
  bool healthy = true;
  auto start = std::chrono::steady_clock::now();
  if (mysql_ping(conn->handle)) {
    unsigned code = mysql_errno(conn->handle);
    err = ErrorText(code, mysql_sqlstate(conn->handle), mysql_error(conn->handle));
    // Only a lost link costs the connection its place in the pool; other errors leave it usable.
    healthy = !ConnectionLost(code);
    err = WithLimit(std::move(err), !healthy, std::chrono::steady_clock::now() - start);
  }
  Release(std::move(conn), healthy);
  return err;
}

// `broken` is written only on failure, so callers start it at false.
std::string Engine::BeginOn(Connection* conn, bool* broken) {
  ++statements_;
  if (mysql_query(conn->handle, "START TRANSACTION") == 0) return "";
  unsigned code = mysql_errno(conn->handle);
  *broken = ConnectionLost(code);
  return ErrorText(code, mysql_sqlstate(conn->handle), mysql_error(conn->handle));
}

std::string Engine::EndOn(Connection* conn, bool commit, bool* broken) {
  ++statements_;
  if (mysql_query(conn->handle, commit ? "COMMIT" : "ROLLBACK") == 0) return "";
  unsigned code = mysql_errno(conn->handle);
  *broken = ConnectionLost(code);
  return ErrorText(code, mysql_sqlstate(conn->handle), mysql_error(conn->handle));
}

// Commits when `fn` returns an empty string and rolls back when it returns an error, which is
// passed on. Work must go through the Session: Engine::Exec called inside `fn` takes another
// pooled connection, outside this transaction. The Session is valid only during the call.
std::string Engine::Transaction(const std::function<std::string(Session&)>& fn) {
  std::unique_ptr<Connection> conn;
  if (std::string err = Acquire(&conn); !err.empty()) return err;
  bool broken = false;
  std::string err = BeginOn(conn.get(), &broken);
  if (err.empty()) {
    Session session(this, conn.get());
    err = fn(session);
    if (session.broken_) broken = true;
    if (err.empty()) {
      err = EndOn(conn.get(), true, &broken);
    } else if (!broken) {
      // The rollback's own outcome is left out, so the caller sees the error that caused it.
      bool ignored = false;
      EndOn(conn.get(), false, &ignored);
    }
  }
  if (!err.empty()) LogLine(broken ? "warn" : "error", err);
  // A connection that lost its link mid-transaction has lost the transaction with it.
  Release(std::move(conn), !broken);
  return err;
}

std::string Session::Exec(std::string_view sql, const Args& args, ResultSet* out) {
  bool broken = false;
  std::string err = engine_->ExecOn(conn_, sql, args, out, &broken);
  // Once set it stays set, so Transaction learns of a lost link even if later calls report
  // otherwise.
  if (broken) broken_ = true;
  return err;
}

// Rolls back and begins again on the same connection: all work so far is undone and its locks are
// released, so `fn` must redo its statements from the start. After a failed rollback no new
// transaction is begun.
std::string Session::Restart() {
  bool broken = false;
  std::string err = engine_->EndOn(conn_, false, &broken);
  if (err.empty()) err = engine_->BeginOn(conn_, &broken);
  if (broken) broken_ = true;
  return err;
}

}  // namespace mysql
