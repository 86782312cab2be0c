/*
 * Turns the process configuration into a connected MySQL engine. Open formats the settings as one
 * data-source text, logs a redacted copy, parses the text into a DataSource and gives that to a
 * new Engine. The engine receives its time limits, is pinged, and only after a good ping gets its
 * log output. A text that does not parse ends the process, while a failed ping goes through
 * utils::FailStart.
 */
#include "storage/mysql/mysql.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "configs/config.h"
#include "logging/logging.h"
#include "utils/signal.h"

namespace mysql {

namespace {
// A PBX's statements are small and its database is local: an answer that takes longer than
// this is a database that is stuck, and the request or the start must fail with a reason
// instead of hanging.
constexpr unsigned kConnectTimeoutSeconds = 10;
constexpr unsigned kReadTimeoutSeconds = 30;
constexpr unsigned kWriteTimeoutSeconds = 30;
}  // namespace

// The form is the one Go's MySQL driver reads: the last "/" starts the database name, the
// last "@" before it ends the account, and the first ":" of the account ends the user.
bool ParseDataSource(std::string_view text, DataSource* out, std::string* err) {
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) {
    *err = "invalid DSN: missing the slash separating the database name";
    return false;
  }
  std::string_view head = text.substr(0, slash);
  std::string_view tail = text.substr(slash + 1);
  // Filled locally and moved to *out only at the end, so a failed parse leaves the caller's value
  // untouched.
  DataSource ds;
  std::string_view addr_part = head;
  if (auto at = head.rfind('@'); at != std::string_view::npos) {
    std::string_view account = head.substr(0, at);
    addr_part = head.substr(at + 1);
    // Splitting at the first colon here and the last "@" above lets a password hold both
    // characters: "a:b@c:d@tcp(h:1)/x" gives user "a" and password "b@c:d".
    auto colon = account.find(':');
    ds.user = std::string(account.substr(0, colon));
    if (colon != std::string_view::npos) ds.password = std::string(account.substr(colon + 1));
  }
  // With nothing before the slash but an account, or nothing at all, the host stays empty and the
  // port stays 3306.
  if (!addr_part.empty()) {
    auto open = addr_part.find('(');
    if (open == std::string_view::npos || addr_part.back() != ')') {
      *err = "invalid DSN: network address not terminated (missing closing brace)";
      return false;
    }
    std::string_view net = addr_part.substr(0, open);
    if (net != "tcp") {
      *err = fmt::format("invalid DSN: unknown network {}", net);
      return false;
    }
    // The 2 taken off stands for the two brackets: "tcp(db:3307)" has size 12 and open 3, so 7
    // characters remain, "db:3307".
    std::string_view addr = addr_part.substr(open + 1, addr_part.size() - open - 2);
    auto colon = addr.rfind(':');
    ds.host = std::string(addr.substr(0, colon));
    if (colon != std::string_view::npos) {
      std::string port(addr.substr(colon + 1));
      char* end = nullptr;
      long p = std::strtol(port.c_str(), &end, 10);
      if (port.empty() || *end != '\0' || p <= 0 || p > 65535) {
        *err = fmt::format("invalid DSN: bad port {}", port);
        return false;
      }
      ds.port = static_cast<unsigned>(p);
    }
  }
  auto q = tail.find('?');
  ds.database = std::string(tail.substr(0, q));
  if (q != std::string_view::npos) {
    std::string_view params = tail.substr(q + 1);
    while (!params.empty()) {
      auto amp = params.find('&');
      std::string_view kv = params.substr(0, amp);
      auto eq = kv.find('=');
      if (eq == std::string_view::npos) {
        *err = fmt::format("invalid DSN: invalid parameter {}", kv);
        return false;
      }
      // Other parameters are accepted and ignored, but each needs an "="; a repeated charset
      // overwrites the earlier one.
      if (kv.substr(0, eq) == "charset") ds.charset = std::string(kv.substr(eq + 1));
      params = amp == std::string_view::npos ? std::string_view{} : params.substr(amp + 1);
    }
  }
  *out = std::move(ds);
  return true;
}

// Cuts at the same separators as the parser: "u:pw@tcp(h:3306)/d" becomes "u:@tcp(h:3306)/d". A
// text without an account or without a password comes back unchanged.
std::string RedactDataSource(std::string_view text) {
  auto slash = text.rfind('/');
  std::string_view head = slash == std::string_view::npos ? text : text.substr(0, slash);
  auto at = head.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  auto colon = head.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, colon + 1)) + std::string(text.substr(at));
}

std::unique_ptr<Engine> Open() {
  const auto& conf = configs::Conf();
  std::string dsn = fmt::format("{}:{}@tcp({}:3306)/{}?charset=utf8mb4", conf.mysqlDBUser, conf.mysqlDBSecret,
                                conf.mysqlDBHost, conf.mysqlDBName);
  auto& log = logging::NewLogger();
  log.Info(fmt::format("mysql url {}", RedactDataSource(dsn)));

  DataSource ds;
  std::string err;
  if (!ParseDataSource(dsn, &ds, &err)) {
    log.Panic(err);
    // A panic-level entry ends the process even if the logger only records it.
    std::fflush(nullptr);
    std::exit(2);
  }
  auto engine = std::make_unique<Engine>(std::move(ds));
  // The limits apply to new connections, so they must be set before the ping needs one.
  engine->SetTimeouts(kConnectTimeoutSeconds, kReadTimeoutSeconds, kWriteTimeoutSeconds);

  if (err = engine->Ping(); !err.empty()) {
    log.Error("mysql ping error: " + err);
    utils::FailStart();
    return engine;
  }

  // Below level 5 the layer's messages go to the info log file; from 5 up, statements are echoed
  // to standard output instead.
  if (conf.LogLevel < 5) {
    std::FILE* f = std::fopen(conf.logInfoPath.c_str(), "ae");
    if (!f) {
      // Not fatal: the engine is returned usable, with neither a log file nor echo set here.
      log.Error(fmt::format("open {}: {}", conf.logInfoPath, std::strerror(errno)));
      return engine;
    }
    engine->OwnLogFile(f);
  } else {
    engine->SetEcho(true);
  }
  return engine;
}

}  // namespace mysql
