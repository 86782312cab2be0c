// The database engine on the PBX's MySQL/MariaDB database.
//
// The application makes one Engine at start (Open) and hands it to every part that reads or
// writes the PBX's tables; tests make their own. It owns a pool of MariaDB Connector/C connections opened on demand; every statement
// borrows one connection for its own duration, so the engine is safe to use from any
// number of threads at once. Every statement is a server-side prepared statement with
// every value bound; prepared handles are cached per connection.
//
// A statement that fails because the server refused it leaves the connection in the pool.
// A connection the server has dropped (restart, network loss) is closed instead, and the
// next statement opens a fresh one, so the database may go away and come back without a
// restart of the process. An idle connection is checked without a round trip before it is
// reused: a socket the server has closed reads end-of-file.
//
// Table records (see table.h) declare their table and columns once; the generic
// operations of the mapping layer are templates at the end of this file.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "storage/mysql/table.h"

namespace mysql {

// A bound statement argument.
using Value = std::variant<std::string, std::int64_t>;
using Args = std::vector<Value>;
// One row of a raw query: column name -> text, NULL read as "".
using Row = std::map<std::string, std::string>;

// The rows a statement returned, in the order the server sent them.
struct ResultSet {
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
  std::uint64_t affected_rows = 0;
  int ColumnIndex(std::string_view name) const;
};

// Connection settings parsed from the data-source text
// "user:password@tcp(host:port)/dbname?charset=utf8".
struct DataSource {
  std::string user;
  std::string password;
  std::string host;
  unsigned port = 3306;
  std::string database;
  std::string charset;
  // For a socket-only test set-up (VELMORA_TEST_MYSQL_SOCKET); empty for TCP.
  std::string unix_socket;
};

// Parses the data-source text; false with *err set when the text is not one.
bool ParseDataSource(std::string_view text, DataSource* out, std::string* err);
// The data-source text with the password removed ("user:@tcp(...)/db?...").
std::string RedactDataSource(std::string_view text);

class Connection;

// A connection held for several statements (a transaction). Obtained from
// Engine::Transaction only.
class Session {
 public:
  std::string Exec(std::string_view sql, const Args& args, ResultSet* out = nullptr);
  // Undoes everything the transaction did so far and begins it anew on the same connection.
  std::string Restart();

 private:
  friend class Engine;
  Session(class Engine* engine, Connection* conn) : engine_(engine), conn_(conn) {}
  class Engine* engine_;
  Connection* conn_;
  bool broken_ = false;
};

class Engine {
 public:
  explicit Engine(DataSource ds);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Runs one statement on a pooled connection. Returns "" or the error text; rows (if any)
  // go to *out.
  std::string Exec(std::string_view sql, const Args& args, ResultSet* out = nullptr);
  // Raw query: rows as maps; also right for UPDATE statements, which return none.
  std::string Query(std::string_view sql, const Args& args, std::vector<Row>* rows = nullptr);
  // "" when the server answers and accepts the login.
  std::string Ping();
  // Runs fn on one connection between START TRANSACTION and COMMIT; a non-empty error
  // from fn (or from COMMIT) rolls everything back and is returned.
  std::string Transaction(const std::function<std::string(Session&)>& fn);

  // Where the layer's own messages go: a file opened for appending (not owned) or none.
  void SetLogFile(std::FILE* file);
  // The same with a file the engine closes when it goes.
  void OwnLogFile(std::FILE* file);
  // Echo of every statement with its arguments and duration to standard output.
  void SetEcho(bool on) { echo_.store(on); }
  void SetConnectTimeout(unsigned seconds) { connect_timeout_.store(seconds); }
  // Time limits of new connections, in seconds (0: none): connecting and the login
  // handshake; waiting for an answer; sending a statement. A limit that ends a statement or
  // a connection attempt is named in the error text.
  void SetTimeouts(unsigned connect, unsigned read, unsigned write) {
    connect_timeout_.store(connect);
    read_timeout_.store(read);
    write_timeout_.store(write);
  }
  // Statements issued since start (for benchmarks).
  std::uint64_t StatementCount() const { return statements_.load(); }

  // --- table mapping -------------------------------------------------------------
  // UPDATE of every mapped column (empty texts and false booleans included).
  template <class T>
  std::string UpdateAll(std::string_view cond, const Args& args, const T& rec);
  // UPDATE of the named columns only.
  template <class T>
  std::string UpdateCols(std::string_view cond, const Args& args, const std::vector<std::string>& cols,
                         const T& rec);
  // First matching row into *rec; *found tells whether there was one (rec untouched if not).
  template <class T>
  std::string Get(std::string_view cond, const Args& args, T* rec, bool* found);
  // Matching rows appended to *out, at most `limit` when given.
  template <class T>
  std::string Find(std::string_view cond, const Args& args, std::optional<int> limit, std::vector<T>* out);
  template <class T>
  std::string FindAll(std::vector<T>* out);
  // INSERT of every mapped column (an auto-increment column left 0 is left to the server).
  template <class T>
  std::string Insert(const T& rec);
  // DELETE of matching rows; the record's non-empty fields are further equality conditions.
  template <class T>
  std::string Delete(std::string_view cond, const Args& args, const T& rec);

 private:
  friend class Session;
  std::string Acquire(std::unique_ptr<Connection>* conn);
  void Release(std::unique_ptr<Connection> conn, bool healthy);
  std::string Run(Connection* conn, std::string_view sql, const Args& args, ResultSet* out, bool* broken,
                  bool* retriable);
  std::string ExecOn(Connection* conn, std::string_view sql, const Args& args, ResultSet* out, bool* broken);
  std::string BeginOn(Connection* conn, bool* broken);
  std::string EndOn(Connection* conn, bool commit, bool* broken);
  void LogLine(std::string_view kind, std::string_view text);
  // The error text, with the time limit that ended the operation when one did.
  std::string WithLimit(std::string err, bool lost, std::chrono::steady_clock::duration took) const;
  void Echo(std::string_view sql, const Args& args, std::chrono::steady_clock::duration took,
            const std::string& err);

  DataSource ds_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::size_t open_ = 0;
  std::mutex log_mu_;
  std::FILE* log_file_ = nullptr;
  struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, FileCloser> owned_log_;
  std::atomic<bool> echo_{false};
  std::atomic<unsigned> connect_timeout_{0};
  std::atomic<unsigned> read_timeout_{0};
  std::atomic<unsigned> write_timeout_{0};
  std::atomic<std::uint64_t> statements_{0};
};

// Builds an engine from the server configuration, pings the database and picks the
// layer's log output by the process log level. On a failed ping it logs "mysql ping
// error: ..." and fails the start (utils::FailStart).
std::unique_ptr<Engine> Open();

// --- template bodies -------------------------------------------------------------------

namespace detail {
template <class T>
void AppendValue(const T& rec, const Column<T>& col, Args* args) {
  std::visit(
      [&](auto member) {
        using M = std::remove_cvref_t<decltype(rec.*member)>;
        if constexpr (std::is_same_v<M, bool>) {
          args->emplace_back(std::int64_t{(rec.*member) ? 1 : 0});
        } else if constexpr (std::is_same_v<M, std::int64_t>) {
          args->emplace_back(rec.*member);
        } else {
          args->emplace_back(rec.*member);
        }
      },
      col.member);
}

template <class T>
bool IsEmpty(const T& rec, const Column<T>& col) {
  return std::visit(
      [&](auto member) {
        using M = std::remove_cvref_t<decltype(rec.*member)>;
        if constexpr (std::is_same_v<M, std::string>) {
          return (rec.*member).empty();
        } else {
          return !(rec.*member);
        }
      },
      col.member);
}

// Reads a column's text into the field; a boolean is true for any non-zero number.
template <class T>
void SetField(T* rec, const Column<T>& col, const std::optional<std::string>& text) {
  std::visit(
      [&](auto member) {
        using M = std::remove_cvref_t<decltype(rec->*member)>;
        std::string v = text.value_or("");
        if constexpr (std::is_same_v<M, bool>) {
          rec->*member = !v.empty() && v != "0";
        } else if constexpr (std::is_same_v<M, std::int64_t>) {
          try {
            rec->*member = v.empty() ? 0 : std::stoll(v);
          } catch (...) {
            rec->*member = 0;
          }
        } else {
          rec->*member = std::move(v);
        }
      },
      col.member);
}

template <class T>
std::string ColumnList() {
  std::string out;
  for (const auto& c : T::Columns()) {
    if (!out.empty()) out += ", ";
    out += "`";
    out += c.name;
    out += "`";
  }
  return out;
}

template <class T>
const Column<T>* FindColumn(std::string_view name) {
  for (const auto& c : T::Columns())
    if (name == c.name) return &c;
  return nullptr;
}

template <class T>
void ReadRows(const ResultSet& rs, std::vector<T>* out) {
  for (const auto& row : rs.rows) {
    T rec{};
    for (std::size_t i = 0; i < rs.columns.size() && i < row.size(); ++i)
      if (const auto* c = FindColumn<T>(rs.columns[i])) SetField(&rec, *c, row[i]);
    out->push_back(std::move(rec));
  }
}
}  // namespace detail

template <class T>
std::string Engine::UpdateAll(std::string_view cond, const Args& args, const T& rec) {
  std::vector<std::string> cols;
  for (const auto& c : T::Columns())
    if (!c.auto_increment) cols.emplace_back(c.name);
  return UpdateCols(cond, args, cols, rec);
}

template <class T>
std::string Engine::UpdateCols(std::string_view cond, const Args& args, const std::vector<std::string>& cols,
                               const T& rec) {
  std::string sql = std::string("UPDATE `") + T::TableName() + "` SET ";
  Args bound;
  bool first = true;
  for (const auto& name : cols) {
    const auto* c = detail::FindColumn<T>(name);
    if (!c) return "mysql: unknown column " + name + " of " + T::TableName();
    if (!first) sql += ", ";
    first = false;
    sql += "`" + name + "` = ?";
    detail::AppendValue(rec, *c, &bound);
  }
  sql += " WHERE ";
  sql += cond;
  bound.insert(bound.end(), args.begin(), args.end());
  return Exec(sql, bound);
}

template <class T>
std::string Engine::Get(std::string_view cond, const Args& args, T* rec, bool* found) {
  std::vector<T> rows;
  std::string err = Find(cond, args, 1, &rows);
  *found = !rows.empty();
  if (err.empty() && *found) *rec = std::move(rows.front());
  return err;
}

template <class T>
std::string Engine::Find(std::string_view cond, const Args& args, std::optional<int> limit, std::vector<T>* out) {
  std::string sql = "SELECT " + detail::ColumnList<T>() + " FROM `" + T::TableName() + "`";
  if (!cond.empty()) {
    sql += " WHERE ";
    sql += cond;
  }
  Args bound = args;
  if (limit) {
    sql += " LIMIT ?";
    bound.emplace_back(std::int64_t{*limit});
  }
  ResultSet rs;
  std::string err = Exec(sql, bound, &rs);
  if (err.empty()) detail::ReadRows(rs, out);
  return err;
}

template <class T>
std::string Engine::FindAll(std::vector<T>* out) {
  return Find<T>("", {}, std::nullopt, out);
}

template <class T>
std::string Engine::Insert(const T& rec) {
  std::string cols, marks;
  Args bound;
  for (const auto& c : T::Columns()) {
    if (c.auto_increment && detail::IsEmpty(rec, c)) continue;
    if (!cols.empty()) {
      cols += ", ";
      marks += ", ";
    }
    cols += std::string("`") + c.name + "`";
    marks += "?";
    detail::AppendValue(rec, c, &bound);
  }
  return Exec(std::string("INSERT INTO `") + T::TableName() + "` (" + cols + ") VALUES (" + marks + ")", bound);
}

template <class T>
std::string Engine::Delete(std::string_view cond, const Args& args, const T& rec) {
  std::string sql = std::string("DELETE FROM `") + T::TableName() + "` WHERE (" + std::string(cond) + ")";
  Args bound = args;
  for (const auto& c : T::Columns()) {
    if (detail::IsEmpty(rec, c)) continue;
    sql += std::string(" AND `") + c.name + "` = ?";
    detail::AppendValue(rec, c, &bound);
  }
  return Exec(sql, bound);
}

}  // namespace mysql
