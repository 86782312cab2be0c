// The database-bound peer of the HTTP figures: a minimal Beast server that, for every
// request, runs on a worker pool the statements a collection of a hotel without news runs
// (its room rows, its unreported calls, the news of its hotel tables, the stored wake-up
// results), through the same connection pool and Redis client as velmora, and answers a
// fixed empty collection. No routing, authentication, JSON reading, logging or metrics:
// velmora's authenticated `getsmdr` is reported against it.
//
//   db_beast_server PORT HOTEL [IO_THREADS]   (with the VELMORA_TEST_MYSQL_* / _REDIS_* env)
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/admin/adminModel/tables.h"
#include "storage/mysql/mysql.h"
#include "storage/redis/redis.h"
#include "utils/worker_pool.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// An unset variable comes back as an empty string, because building a std::string from the null
// that getenv returns would be undefined behaviour. Callers can't tell unset from empty.
std::string Env(const char* n) {
  const char* v = std::getenv(n);
  return v ? v : "";
}

// Builds the placeholder list for an SQL "in (...)": 3 gives "?,?,?" and 0 gives an empty string.
// "in ()" is not valid SQL, so callers need at least one value.
std::string Marks(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

// The collection's reads for `hotel`; false when one failed.
bool Collect(mysql::Engine& db, redis::Client& redis, const std::string& hotel) {
  // A hotel without rooms counts as a failure, which also keeps the placeholder lists below from
  // being empty.
  std::vector<adminModel::TabPmsHmobileRoom> rooms;
  if (!db.Find("hotel_id = ?", {hotel}, std::nullopt, &rooms).empty() || rooms.empty()) return false;
  mysql::Args exts;
  for (const auto& r : rooms) exts.emplace_back(r.ExtensionId);
  const std::string in = Marks(exts.size());
  // Arguments follow the order of the marks in the statement: the extensions for call_src, the
  // same again for call_dest_num, then the limit. Two rooms give 2 + 2 + 1 = 5 values.
  mysql::Args calls = exts;
  calls.insert(calls.end(), exts.begin(), exts.end());
  calls.emplace_back(std::int64_t{100});
  mysql::ResultSet rs;
  if (!db.Exec("select c.id, c.call_src, c.call_dest_num, c.call_type, c.start_time, c.trunk, c.duration, "
                 "c.bill_rate_id, c.bill_cost, r.bill_unit from t_call_log c left join t_bill_rate r on r.id = "
                 "cast(c.bill_rate_id as signed) where (c.call_src in (" + in + ") or c.call_dest_num in (" + in +
                     ")) and c.smdr_status='0' order by c.id desc limit ?",
                 calls, &rs)
           .empty())
    return false;
  // Each of the three union branches takes the hotel and then every extension, so two rooms give 3
  // * (1 + 2) = 9 values. A branch added to the statement needs another turn of this loop.
  mysql::Args news;
  for (int i = 0; i < 3; ++i) {
    news.emplace_back(hotel);
    news.insert(news.end(), exts.begin(), exts.end());
  }
  if (!db.Exec("select 'P', hotel_id, extension_id, charge_type, charge_article, '', '', action_date from "
                 "t_pms_charge where hotel_id = ? and extension_id in (" + in + ") and smdr_status='0' "
                 "union all select 'S', hotel_id, extension_id, room_status, worker_maid_id, '', '', action_date "
                 "from t_pms_room_status where hotel_id = ? and extension_id in (" + in + ") and smdr_status='0' "
                 "union all select 'W', hotel_id, exten, call_date_time, wake_action, wake_uid, wake_time, "
                 "action_date from t_wake_up_call where hotel_id = ? and exten in (" + in + ") and smdr_status='0'",
                 news, &rs)
           .empty())
    return false;
  // The values read are dropped, as are the rows above; only whether the read succeeded matters.
  std::vector<std::string> results;
  return redis::WakeupResults(redis, &results).empty();
}

// What every collection reads, and for which hotel.
struct Work {
  // The engine and the client are held by reference and must outlive the sessions that use them.
  mysql::Engine& db;
  redis::Client& redis;
  std::string hotel;
};

// One connection. Its steps run strictly one after another: read, collect on the pool, answer,
// read again. That is why the buffer and messages need no lock, and the shared_ptr captured by
// each handler keeps the session alive between steps.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket s, utils::WorkerPool& pool, const Work& work)
      : stream_(std::move(s)), pool_(pool), work_(work) {}
  void Start() { DoRead(); }

 private:
  void DoRead() {
    // Each read needs an empty message, or fields of the previous request would remain. buf_ is
    // kept, since it may already hold the start of the next request.
    req_ = {};
    http::async_read(stream_, buf_, req_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      // The collection blocks on the database and Redis, so it runs on a worker and leaves the I/O
      // threads free for other connections.
      self->pool_.Post([self] {
        bool ok = Collect(self->work_.db, self->work_.redis, self->work_.hotel);
        // Back to the stream's executor, so that the worker never touches the stream itself.
        asio::post(self->stream_.get_executor(), [self, ok] { self->Answer(ok); });
      });
    });
  }
  void Answer(bool ok) {
    // The response is a member because async_write needs it to exist until the write completes.
    res_ = {};
    res_.version(req_.version());
    res_.result(ok ? http::status::ok : http::status::internal_server_error);
    res_.set(http::field::content_type, "application/json; charset=utf-8");
    // Set after the version, because Beast picks the Connection header by HTTP version.
    res_.keep_alive(req_.keep_alive());
    res_.body() = R"({"code":0,"description":"data","SMDR":[]})";
    // Derives Content-Length from the body, so it must come after the body is set.
    res_.prepare_payload();
    http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec || !self->res_.keep_alive()) return;
      self->DoRead();
    });
  }
  beast::tcp_stream stream_;
  utils::WorkerPool& pool_;
  const Work& work_;
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
};

// Each completed accept starts the next one, so a failed accept loses only that connection. The
// handler holds references, so the acceptor, pool and work must outlive the I/O loop.
void Accept(tcp::acceptor& acc, utils::WorkerPool& pool, const Work& work) {
  acc.async_accept([&acc, &pool, &work](beast::error_code ec, tcp::socket s) {
    if (!ec) std::make_shared<Session>(std::move(s), pool, work)->Start();
    Accept(acc, pool, work);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: db_beast_server PORT HOTEL [IO_THREADS]\n");
    return 2;
  }
  mysql::DataSource ds;
  ds.host = Env("VELMORA_TEST_MYSQL_HOST");
  ds.user = Env("VELMORA_TEST_MYSQL_USER");
  ds.password = Env("VELMORA_TEST_MYSQL_PASSWORD");
  ds.database = Env("VELMORA_TEST_MYSQL_DB");
  ds.charset = "utf8mb4";
  mysql::Engine db(ds);
  std::string redis_err;
  auto redis_client = redis::Open(Env("VELMORA_TEST_REDIS_HOST"), Env("VELMORA_TEST_REDIS_PORT"), "", &redis_err);
  if (!redis_err.empty()) {
    std::fprintf(stderr, "redis: %s\n", redis_err.c_str());
    return 1;
  }
  const std::string hotel = argv[2];
  // A trial collection before the port is opened: wrong settings or a hotel without rooms end the
  // program here instead of turning every answer into a 500.
  if (!Collect(db, *redis_client, hotel)) {
    std::fprintf(stderr, "the collection's reads failed for hotel %s\n", hotel.c_str());
    return 1;
  }
  unsigned threads = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : std::thread::hardware_concurrency();
  // velmora's worker pool: 16 threads, growing on demand.
  utils::WorkerPool pool(16, 4096, 128);
  asio::io_context ioc(static_cast<int>(threads));
  tcp::acceptor acc(ioc, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::atoi(argv[1]))});
  const Work work{db, *redis_client, hotel};
  Accept(acc, pool, work);
  std::vector<std::thread> io;
  // The main thread runs the loop too, so a count of 4 starts only three more threads.
  for (unsigned i = 1; i < threads; ++i) io.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : io) t.join();
}
