// The request engine: one thread running an Asio event loop, with an HTTP/1.1 client of our
// own on Beast's response parser and OpenSSL for https.
//
//   Submit (any thread) --> queue (mutex) --one post per pass--> engine thread
//   engine thread: build queued requests; start them while slots are free (the rest wait
//                  in submit order); each runs connect (or takes a kept-alive connection),
//                  write, read, and follows redirects; then `finish`
//
// Why not libcurl: the AMI message thread submits a request for a good share of all events,
// and on the small appliance the engine shares two cores with it. curl's multi interface
// cost about 40 µs of CPU per answered request on a kept-alive loopback connection (its URL
// parsing, header building, proxy look-up in the environment, connection cache search and
// liveness polls on top of the system calls); this client writes a request in one send and
// reads its answer in one or two receives, for about 16 µs.
//
// Batching: a submit posts to the loop only when no pass is due yet, and passes are at least
// kPassInterval apart, so the requests of a burst share one pass and the message thread
// pays for a wake-up at most a thousand times a second.
//
// Time limits: every request ends its time limit after its submit, however far it got
// (waiting for a slot, resolving, connecting, the TLS handshake, writing, reading, later
// hops of a redirect). One sweep timer checks them all twenty times a second while any is
// pending, instead of a timer per request armed and cancelled on every request.
//
// Per-call order: a request submitted with a key (the feeds give the call's id) does not
// start while an earlier one of the same key is under way or waiting; it is held behind it
// and released when that one ends, however it ends, with its time limit counted from then. Requests of different keys, and those
// without one, run side by side as before.
//
// Connections are kept alive per origin (scheme, host, port) and reused last-in first-out.
// A connection idle for a second is watched for reading: the server closing it, or sending
// anything unasked, takes it out of the pool. A request that fails on a reused connection
// before a byte of answer is read is tried once more on a new one, since the server may
// have closed it just before or as the request went out.
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <pthread.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "configs/config.h"
#include "httpclient/httpclient.h"
#include "httpclient/wire.h"
#include "logging/logging.h"
#include "utils/base64.h"

namespace httpclient {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Shortest time between two passes over the submit queue. Requests are fire and forget with
// a 10-second limit, so a millisecond of batching is invisible to them.
constexpr auto kPassInterval = std::chrono::milliseconds(1);
// How often pending requests are checked against their deadlines while any is pending, and
// idle connections for their age while only those are left.
constexpr auto kSweepBusy = std::chrono::milliseconds(50);
constexpr auto kSweepIdle = std::chrono::seconds(1);
// An idle connection older than this is closed: servers drop theirs after a minute or two,
// and a request should not be the one to find that out.
constexpr auto kIdleLimit = std::chrono::seconds(60);
// An idle connection is watched for the server closing it once it has been idle this long.
// Watching costs a system call each time, which a connection that is busy (reused within
// the second) would pay on every request; a request that finds it closed is sent again on
// a new one.
constexpr auto kWatchAfter = std::chrono::seconds(1);
constexpr int kMaxRedirects = 10;
constexpr std::uint32_t kMaxHeaderBytes = 64 * 1024;

// One connection to one origin, plain or TLS.
struct Conn {
  Conn(asio::io_context& io, ssl::context* tls_context) {
    if (tls_context) secure.emplace(io, *tls_context);
    else plain.emplace(io);
  }
  tcp::socket& Socket() { return plain ? *plain : secure->next_layer(); }
  // Runs `f` with the stream the HTTP messages travel on.
  template <class F>
  void With(F&& f) {
    if (plain) f(*plain);
    else f(*secure);
  }
  void Close() {
    boost::system::error_code ec;
    Socket().close(ec);
  }

  std::optional<tcp::socket> plain;
  std::optional<ssl::stream<tcp::socket>> secure;
  beast::flat_buffer buffer;
  std::string origin;
  // In the idle pool, and watched there; `generation` tells a stale watch from the current one.
  bool idle = false;
  bool watched = false;
  std::uint64_t generation = 0;
  Clock::time_point idle_since;
};
using ConnPtr = std::shared_ptr<Conn>;

}  // namespace

struct Engine::State {
  struct Job {
    Build build;
    Finish finish;
    Clock::time_point submitted;
    std::string key;
  };

  // An HTTP proxy from the environment: plain http requests go to it with the whole address
  // as their target, https ones through a CONNECT tunnel.
  struct Proxy {
    Address address;
    std::string authorization;  // "Basic ..." from the proxy address's user and password
    std::string error;          // why it cannot be used; requests that need it fail with it
  };

  // One request from its start to its end, across redirects and one retry.
  struct Xfer {
    State* s = nullptr;
    Request request;
    Address address;
    Finish finish;
    Clock::time_point deadline;
    long timeout_ms = 0;
    // The proxy this hop goes through (null: straight to the server), and the idle pool its
    // connection belongs to.
    const Proxy* proxy = nullptr;
    std::string pool;
    ConnPtr conn;
    bool reused = false;
    bool retried = false;
    bool done = false;
    int redirects = 0;
    std::optional<tcp::resolver> resolver;
    std::string wire;  // the request as sent
    std::optional<http::response_parser<http::string_body>> parser;
    std::string reason;  // the status line's reason phrase as the server wrote it
    std::list<std::shared_ptr<Xfer>>::iterator pos;
    std::string key;  // the order key; "" for none
  };
  using XferPtr = std::shared_ptr<Xfer>;

  // Declared first so that it goes last: sockets and timers below need it to the end.
  asio::io_context io{1};
  ssl::context tls{ssl::context::tls_client};
  Options options;
  asio::steady_timer pass_timer{io};
  asio::steady_timer sweep_timer{io};
  bool sweep_armed = false;
  Clock::time_point last_pass{};

  std::mutex mu;
  std::vector<Job> queue;
  // What a pass took from `queue` last; swapped back and forth with it so that neither
  // grows again from nothing (and reallocates on the submitting thread) on every pass.
  std::vector<Job> taken;
  bool pass_posted = false;
  bool stopping = false;
  // The thread has ended or never started: nothing queued would ever run.
  std::atomic<bool> stopped{false};

  std::optional<Proxy> http_proxy, https_proxy;
  std::vector<std::string> no_proxy;  // lower case, without a leading dot
  bool no_proxy_all = false;

  std::atomic<std::size_t> pending{0};
  std::atomic<std::size_t> dropped_total{0};
  // Started requests, and those waiting for a slot in submit order.
  std::list<XferPtr> active;
  std::deque<XferPtr> waiting;
  std::unordered_map<std::string, std::vector<ConnPtr>> idle;
  // Keys with a request under way or waiting, each with the later requests held behind it.
  std::unordered_map<std::string, std::deque<XferPtr>> held;
  std::size_t idle_count = 0;
  std::thread thread;

  // Drops are counted and logged at most once a second: a CRM that is down while calls
  // keep coming would otherwise turn every event into a log write on the message thread.
  std::mutex drop_mu;
  std::size_t dropped = 0;
  Clock::time_point last_drop_log{};
  bool drop_flush_armed = false;
  asio::steady_timer drop_timer{io};

  void ReportDrop(std::size_t pending_now);
  void FlushDrops();
  void Release(const XferPtr& x);
  void Run();
  void SchedulePass();
  void RunPass();
  void StartWaiting();
  void ExpireWaiting(const XferPtr& x);
  void ArmSweep();
  void Sweep();

  void ReadProxySettings();
  const Proxy* ProxyFor(const Address& address) const;
  void Begin(const XferPtr& x);
  void Connect(const XferPtr& x);
  void Tunnel(const XferPtr& x);
  void Handshake(const XferPtr& x);
  void Send(const XferPtr& x);
  void ReadStatusLine(const XferPtr& x);
  void Received(const XferPtr& x, boost::system::error_code ec);
  void Redirect(const XferPtr& x, std::string_view location, unsigned code);
  // Ends `x` once: closes what it holds, frees its slot and hands `r` to its finish.
  void End(const XferPtr& x, Result r);
  void Fail(const XferPtr& x, std::string error) {
    Result r;
    r.error = std::move(error);
    End(x, std::move(r));
  }

  ConnPtr TakeIdle(const std::string& origin);
  void PutIdle(ConnPtr c);
  void Watch(const ConnPtr& c);
  void DropIdle(const ConnPtr& c);

  static std::string TimedOut(const Xfer& x) {
    return fmt::format("Operation timed out after {} milliseconds", x.timeout_ms);
  }
};

namespace {

// Why a request cannot go out as it stands, or empty.
std::string CheckRequest(const Request& request) {
  std::string why = CheckHeaders(request.headers);
  if (why.empty() && request.method != "GET" && request.method != "POST" && request.method != "DELETE") {
    why = "unsupported method \"" + request.method + "\"";
  }
  return why;
}

std::string StatusLine(unsigned code, std::string_view reason) {
  return reason.empty() ? std::to_string(code) : fmt::format("{} {}", code, reason);
}

bool IsRedirect(unsigned code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

}  // namespace

Engine::Engine(Options options) : state_(std::make_unique<State>()) {
  State* s = state_.get();
  s->options = options;
  boost::system::error_code ec;
  // The system's trust store (and SSL_CERT_FILE / SSL_CERT_DIR when set), peers verified
  // by certificate chain and by name; nothing older than TLS 1.2.
  s->tls.set_default_verify_paths(ec);
  if (ec) logging::NewLogger().Error(fmt::format("CRM request engine: no trusted certificates: {}", ec.message()));
  s->tls.set_verify_mode(ssl::verify_peer);
  SSL_CTX_set_min_proto_version(s->tls.native_handle(), TLS1_2_VERSION);
  s->ReadProxySettings();
  s->thread = std::thread([s] { s->Run(); });
}

void Engine::Shutdown() {
  State* s = state_.get();
  {
    std::lock_guard lock(s->mu);
    s->stopping = true;
  }
  s->stopped = true;
  s->io.stop();
  // Never from the engine thread itself (a finish callback that ends the process).
  if (s->thread.joinable() && s->thread.get_id() != std::this_thread::get_id()) s->thread.join();
}

Engine::~Engine() {
  Shutdown();
  State* s = state_.get();
  // Requests still held are abandoned without their finish; their sockets close here.
  for (auto& x : s->active) {
    if (x->conn) x->conn->Close();
  }
  s->active.clear();
  s->waiting.clear();
  s->held.clear();
  s->idle.clear();
}

bool Engine::Submit(Build build, Finish finish, std::string key) {
  State* s = state_.get();
  // Reserve a slot first so that concurrent submitters cannot overshoot the cap.
  std::size_t now = s->pending.fetch_add(1);
  if (now >= s->options.max_pending || s->stopped.load()) {
    s->pending.fetch_sub(1);
    s->ReportDrop(now);
    return false;
  }
  bool post = false;
  {
    std::lock_guard lock(s->mu);
    s->queue.push_back({std::move(build), std::move(finish), Clock::now(), std::move(key)});
    if (!s->pass_posted) post = s->pass_posted = true;
  }
  if (post) asio::post(s->io, [s] { s->SchedulePass(); });
  return true;
}

std::size_t Engine::Pending() const { return state_->pending.load(); }

std::size_t Engine::Dropped() const { return state_->dropped_total.load(); }

void Engine::State::ReportDrop(std::size_t pending_now) {
  dropped_total.fetch_add(1, std::memory_order_relaxed);
  std::size_t count = 0;
  {
    std::lock_guard lock(drop_mu);
    ++dropped;
    auto now = Clock::now();
    if (last_drop_log != Clock::time_point{} && now - last_drop_log < std::chrono::seconds(1)) {
      // Counted now, reported when the second is over, even if no further drop follows.
      if (!drop_flush_armed && !stopped.load()) {
        drop_flush_armed = true;
        auto due = last_drop_log + std::chrono::seconds(1);
        asio::post(io, [this, due] {
          drop_timer.expires_at(due);
          drop_timer.async_wait([this](boost::system::error_code ec) {
            if (!ec) FlushDrops();
          });
        });
      }
      return;
    }
    last_drop_log = now;
    count = std::exchange(dropped, 0);
  }
  logging::NewLogger().Error(fmt::format(
      "CRM request dropped: {} requests already queued or in flight ({} dropped since the last report)",
      pending_now, count));
}

void Engine::State::FlushDrops() {
  std::size_t count = 0;
  {
    std::lock_guard lock(drop_mu);
    drop_flush_armed = false;
    count = std::exchange(dropped, 0);
    if (count == 0) return;
    last_drop_log = Clock::now();
  }
  logging::NewLogger().Error(fmt::format(
      "CRM request dropped: {} requests already queued or in flight ({} dropped since the last report)",
      pending.load(), count));
}

void Engine::State::Release(const XferPtr& x) {
  if (x->key.empty()) return;
  auto it = held.find(x->key);
  if (it == held.end()) return;
  if (it->second.empty()) {
    held.erase(it);
    return;
  }
  // It has waited its turn already: ahead of the requests that came after it. Its time
  // limit starts now: the wait behind its own call is no sign of trouble, and counting it
  // would lose a call's last requests whenever the CRM answers slowly.
  XferPtr next = std::move(it->second.front());
  it->second.pop_front();
  next->deadline = Clock::now() + std::chrono::milliseconds(next->timeout_ms);
  waiting.push_front(std::move(next));
}

void Engine::State::Run() {
  // Named so that top -H and perf tell the CRM requests' share apart.
  ::pthread_setname_np(::pthread_self(), "velmora-crm");
  auto guard = asio::make_work_guard(io);
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      // A fault in one request's handling must not end the engine for all the others.
      logging::NewLogger().Error(fmt::format("CRM request engine: {}", e.what()));
    }
  }
}

void Engine::State::SchedulePass() {
  auto due = last_pass + kPassInterval;
  if (Clock::now() >= due) return RunPass();
  pass_timer.expires_at(due);
  pass_timer.async_wait([this](boost::system::error_code ec) {
    if (!ec) RunPass();
  });
}

void Engine::State::RunPass() {
  last_pass = Clock::now();
  std::vector<Job>& jobs = taken;
  jobs.clear();
  {
    std::lock_guard lock(mu);
    jobs.swap(queue);
    pass_posted = false;
  }
  {
    // Every job here was queued before this look at the settings, so each still reads them
    // as they were at its queueing or newer, with one look for the lot.
    configs::IntegrationSettingsBatch settings_once;
    // Each build logs its address: the pass's lines go to the console in one write.
    logging::ConsoleBatch log_lines;
    for (auto& job : jobs) {
      std::optional<Request> req = job.build ? job.build() : std::nullopt;
      if (!req) {
        pending.fetch_sub(1);
        continue;
      }
      std::string why = CheckRequest(*req);
      // Taken over rather than copied when the request is its only holder, as the feeds' are.
      std::optional<Address> address = !req->address              ? ParseAddress(req->url)
                                        : req->address.use_count() == 1 ? std::move(*req->address)
                                                                        : *req->address;
      if (why.empty() && !address) why = "invalid address \"" + req->url + "\"";
      if (!why.empty()) {
        pending.fetch_sub(1);
        Result r;
        r.error = std::move(why);
        if (job.finish) job.finish(std::move(r));
        continue;
      }
      auto x = std::make_shared<Xfer>();
      x->s = this;
      x->request = std::move(*req);
      x->address = std::move(*address);
      x->finish = std::move(job.finish);
      x->timeout_ms = x->request.timeout_ms > 0 ? x->request.timeout_ms : options.timeout_ms;
      x->deadline = job.submitted + std::chrono::milliseconds(x->timeout_ms);
      x->key = std::move(job.key);
      if (!x->key.empty()) {
        auto [slot, first] = held.try_emplace(x->key);
        if (!first) {
          slot->second.push_back(std::move(x));
          continue;
        }
      }
      waiting.push_back(std::move(x));
    }
  }
  jobs.clear();
  StartWaiting();
}

void Engine::State::StartWaiting() {
  auto now = Clock::now();
  while (!waiting.empty() && active.size() < options.max_in_flight) {
    XferPtr x = std::move(waiting.front());
    waiting.pop_front();
    if (x->deadline <= now) {
      ExpireWaiting(x);
      continue;
    }
    x->pos = active.insert(active.end(), x);
    Begin(x);
  }
  ArmSweep();
}

void Engine::State::ExpireWaiting(const XferPtr& x) {
  // The time limit counts from the submit: time spent waiting for a slot is part of it.
  x->done = true;
  pending.fetch_sub(1);
  Result r;
  r.error = TimedOut(*x) + " waiting for a free connection";
  Release(x);
  if (x->finish) x->finish(std::move(r));
}

void Engine::State::ArmSweep() {
  if (sweep_armed || (active.empty() && waiting.empty() && idle_count == 0)) return;
  sweep_armed = true;
  sweep_timer.expires_after(active.empty() && waiting.empty() ? kSweepIdle : kSweepBusy);
  sweep_timer.async_wait([this](boost::system::error_code ec) {
    sweep_armed = false;
    if (!ec) Sweep();
  });
}

void Engine::State::Sweep() {
  auto now = Clock::now();
  std::vector<XferPtr> expired;
  for (const auto& x : active) {
    if (x->deadline <= now) expired.push_back(x);
  }
  for (const auto& x : expired) Fail(x, TimedOut(*x));
  expired.clear();
  std::erase_if(waiting, [&](XferPtr& x) {
    if (x->deadline > now) return false;
    expired.push_back(std::move(x));
    return true;
  });
  for (const auto& x : expired) ExpireWaiting(x);
  for (auto& [origin, conns] : idle) {
    // Oldest first: connections go back at the end and are taken from there.
    while (!conns.empty() && now - conns.front()->idle_since > kIdleLimit) DropIdle(conns.front());
    for (auto& c : conns) {
      if (now - c->idle_since < kWatchAfter) break;
      if (!c->watched) Watch(c);
    }
  }
  ArmSweep();
}

static const char* Env(const char* lower, const char* upper) {
  const char* v = std::getenv(lower);
  if (!v || !*v) v = std::getenv(upper);
  return v && *v ? v : nullptr;
}

void Engine::State::ReadProxySettings() {
  // Read once: the process's environment does not change while it runs.
  auto load = [](const char* value) -> std::optional<Proxy> {
    if (!value) return std::nullopt;
    std::string url = value;
    if (url.find("://") == std::string::npos) url = "http://" + url;
    Proxy p;
    if (auto a = ParseAddress(url)) p.address = std::move(*a);
    if (p.address.host.empty()) {
      p.error = "the proxy address in the environment cannot be used: not an http address";
    } else if (p.address.tls) {
      p.error = "the proxy address in the environment cannot be used: only http proxies are supported";
    } else if (p.address.has_userinfo) {
      p.authorization = "Basic " + utils::Base64Encode(p.address.user + ":" + p.address.password);
    }
    return p;
  };
  http_proxy = load(Env("http_proxy", "HTTP_PROXY"));
  https_proxy = load(Env("https_proxy", "HTTPS_PROXY"));
  if (const char* list = Env("no_proxy", "NO_PROXY")) {
    std::string_view rest = list;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
      if (item == "*") no_proxy_all = true;
      while (!item.empty() && item.front() == '.') item.remove_prefix(1);
      if (item.empty()) continue;
      std::string entry(item);
      for (char& c : entry) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      no_proxy.push_back(std::move(entry));
    }
  }
}

const Engine::State::Proxy* Engine::State::ProxyFor(const Address& address) const {
  const std::optional<Proxy>& p = address.tls ? https_proxy : http_proxy;
  if (!p || no_proxy_all) return nullptr;
  std::string host = address.host;
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // This machine is never reached through a proxy.
  if (host == "localhost" || host.starts_with("127.") || host == "::1") return nullptr;
  for (const auto& entry : no_proxy) {
    if (host == entry || (host.size() > entry.size() && host.ends_with(entry) &&
                          host[host.size() - entry.size() - 1] == '.')) {
      return nullptr;
    }
  }
  return &*p;
}

void Engine::State::Begin(const XferPtr& x) {
  x->proxy = ProxyFor(x->address);
  if (x->proxy && !x->proxy->error.empty()) return Fail(x, x->proxy->error);
  // Plain requests through a proxy share its connections whatever server they are for; a
  // tunnel belongs to the server at its end.
  x->pool = x->proxy && !x->address.tls ? "proxy " + x->proxy->address.origin : x->address.origin;
  x->conn = TakeIdle(x->pool);
  if (!x->conn) return Connect(x);
  x->reused = true;
  Send(x);
}

void Engine::State::Connect(const XferPtr& x) {
  x->reused = false;
  x->conn = std::make_shared<Conn>(io, x->address.tls ? &tls : nullptr);
  x->conn->origin = x->pool;
  const Address& to = x->proxy ? x->proxy->address : x->address;
  x->resolver.emplace(io);
  x->resolver->async_resolve(to.host, to.port, [x](boost::system::error_code ec, tcp::resolver::results_type results) {
    if (x->done) return;
    const Address& to = x->proxy ? x->proxy->address : x->address;
    const char* what = x->proxy ? "proxy " : "";
    if (ec) return x->s->Fail(x, fmt::format("cannot resolve {}host {}: {}", what, to.host, ec.message()));
    asio::async_connect(x->conn->Socket(), results, [x](boost::system::error_code ec, const tcp::endpoint&) {
      if (x->done) return;
      if (ec) {
        const Address& to = x->proxy ? x->proxy->address : x->address;
        return x->s->Fail(x, fmt::format("cannot connect to {}{} port {}: {}", x->proxy ? "proxy " : "", to.host,
                                         to.port, ec.message()));
      }
      boost::system::error_code ignored;
      x->conn->Socket().set_option(tcp::no_delay(true), ignored);
      if (!x->conn->secure) return x->s->Send(x);
      if (x->proxy) return x->s->Tunnel(x);
      x->s->Handshake(x);
    });
  });
}

void Engine::State::Tunnel(const XferPtr& x) {
  std::string authority = x->address.literal && x->address.host.find(':') != std::string::npos
                              ? "[" + x->address.host + "]:" + x->address.port
                              : x->address.host + ":" + x->address.port;
  std::string& w = x->wire;
  w = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!x->proxy->authorization.empty()) w += "Proxy-Authorization: " + x->proxy->authorization + "\r\n";
  w += "\r\n";
  asio::async_write(x->conn->Socket(), asio::buffer(w), [x](boost::system::error_code ec, std::size_t) {
    if (x->done) return;
    if (ec) return x->s->Fail(x, "cannot send to the proxy: " + ec.message());
    auto parser = std::make_shared<http::response_parser<http::empty_body>>();
    // The answer to CONNECT has no body, whatever its headers say; the tunnel starts after it.
    parser->skip(true);
    http::async_read_header(x->conn->Socket(), x->conn->buffer, *parser,
                            [x, parser](boost::system::error_code ec, std::size_t) {
                              if (x->done) return;
                              if (ec) return x->s->Fail(x, "no answer from the proxy: " + ec.message());
                              unsigned code = parser->get().result_int();
                              if (code < 200 || code > 299 || x->conn->buffer.size() != 0) {
                                return x->s->Fail(x, "the proxy refused the tunnel: " +
                                                         StatusLine(code, parser->get().reason()));
                              }
                              x->s->Handshake(x);
                            });
  });
}

void Engine::State::Handshake(const XferPtr& x) {
  auto& stream = *x->conn->secure;
  // Server name for virtual hosting (not for an address literal), and the name or address
  // the certificate must carry.
  if (!x->address.literal) SSL_set_tlsext_host_name(stream.native_handle(), x->address.host.c_str());
  stream.set_verify_callback(ssl::host_name_verification(x->address.host));
  stream.async_handshake(ssl::stream_base::client, [x](boost::system::error_code ec) {
    if (x->done) return;
    if (ec) return x->s->Fail(x, fmt::format("TLS handshake with {}: {}", x->address.host, ec.message()));
    x->s->Send(x);
  });
}

void Engine::State::Send(const XferPtr& x) {
  // Written out by hand into one buffer: one send() of it, where a serializer of the message
  // would gather a dozen pieces on every request.
  const Request& req = x->request;
  bool post = req.method == "POST";
  x->parser.reset();
  std::string& w = x->wire;
  w.clear();
  w.append(req.method).append(" ");
  bool via_proxy = x->proxy && !x->address.tls;
  if (via_proxy) w.append("http://").append(x->address.host_header);
  w.append(x->address.target).append(" HTTP/1.1\r\nHost: ");
  w.append(x->address.host_header).append("\r\nAccept: */*\r\n");
  if (via_proxy && !x->proxy->authorization.empty()) {
    w.append("Proxy-Authorization: ").append(x->proxy->authorization).append("\r\n");
  }
  for (const auto& [name, value] : req.headers) w.append(name).append(": ").append(value).append("\r\n");
  const std::string* user = req.basic_auth ? &req.user : x->address.has_userinfo ? &x->address.user : nullptr;
  if (user) {
    const std::string& password = req.basic_auth ? req.password : x->address.password;
    w.append("Authorization: Basic ").append(utils::Base64Encode(*user + ":" + password)).append("\r\n");
  }
  if (post) w.append("Content-Length: ").append(std::to_string(req.body.size())).append("\r\n");
  w.append("\r\n");
  if (post) w.append(req.body);
  x->conn->With([x](auto& stream) {
    asio::async_write(stream, asio::buffer(x->wire), [x](boost::system::error_code ec, std::size_t) {
      if (x->done) return;
      State* s = x->s;
      if (ec) {
        if (x->reused && !x->retried) {
          x->retried = true;
          return s->Connect(x);
        }
        return s->Fail(x, "cannot send the request: " + ec.message());
      }
      s->ReadStatusLine(x);
    });
  });
}

void Engine::State::ReadStatusLine(const XferPtr& x) {
  auto& buffer = x->conn->buffer;
  std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
  std::size_t end = data.find("\r\n");
  if (end == std::string_view::npos) {
    if (buffer.size() > kMaxHeaderBytes) return Fail(x, "cannot read the answer: no status line");
    return x->conn->With([x](auto& stream) {
      auto& buffer = x->conn->buffer;
      stream.async_read_some(buffer.prepare(4096), [x](boost::system::error_code ec, std::size_t n) {
        if (x->done) return;
        x->conn->buffer.commit(n);
        if (ec) return x->s->Received(x, ec);
        x->s->ReadStatusLine(x);
      });
    });
  }
  // "HTTP/1.1 200 OK": the reason phrase is kept as written, empty included, as the parser
  // below would put the code's standard phrase in place of an empty one. A status line
  // without the blank after the code, which some servers send, gets one so that the parser
  // takes it.
  std::string_view line = data.substr(0, end);
  x->reason.clear();
  if (line.size() >= 12 && line.starts_with("HTTP/")) {
    std::size_t blank = line.find(' ');
    if (blank != std::string_view::npos && line.size() >= blank + 4) {
      std::size_t after_code = blank + 4;
      if (line.size() > after_code) {
        x->reason = std::string(line.substr(after_code + 1));
      } else {
        std::string fixed = std::string(line) + " " + std::string(data.substr(end));
        buffer.consume(buffer.size());
        auto room = buffer.prepare(fixed.size());
        std::memcpy(room.data(), fixed.data(), fixed.size());
        buffer.commit(fixed.size());
      }
    }
  }
  x->parser.emplace();
  x->parser->body_limit(kMaxBody);
  x->parser->header_limit(kMaxHeaderBytes);
  x->conn->With([x](auto& stream) {
    http::async_read(stream, x->conn->buffer, *x->parser,
                     [x](boost::system::error_code ec, std::size_t) { x->s->Received(x, ec); });
  });
}

void Engine::State::Received(const XferPtr& x, boost::system::error_code ec) {
  if (x->done) return;
  if (ec) {
    bool nothing_read = x->parser ? !x->parser->got_some() : x->conn->buffer.size() == 0;
    if (x->reused && !x->retried && nothing_read) {
      // The kept-alive connection was gone before the request reached a living server.
      x->retried = true;
      x->conn->Close();
      return Connect(x);
    }
    Result r;
    r.got_status = x->parser && x->parser->is_header_done();
    if (r.got_status) {
      r.code = x->parser->get().result_int();
      r.status = StatusLine(x->parser->get().result_int(), x->reason);
    }
    r.error = ec == http::error::body_limit ? fmt::format("response body larger than {} bytes", kMaxBody)
                                            : "cannot read the answer: " + ec.message();
    return End(x, std::move(r));
  }
  auto& res = x->parser->get();
  unsigned code = res.result_int();
  if (code >= 100 && code < 200 && code != 101) {
    // An interim answer ("100 Continue", "103 Early Hints"): the answer follows it.
    x->parser.reset();
    return ReadStatusLine(x);
  }
  // Kept for the next request unless either side wants it closed, or the server sent more
  // than the answer: those bytes would pass for the start of the next request's answer.
  if (res.keep_alive() && x->conn->buffer.size() == 0) {
    PutIdle(std::move(x->conn));
  } else {
    x->conn->Close();
  }
  auto location = res.find(http::field::location);
  if (IsRedirect(code) && location != res.end() && !location->value().empty()) {
    return Redirect(x, location->value(), code);
  }
  Result r;
  r.got_status = true;
  r.code = code;
  r.status = StatusLine(code, x->reason);
  r.body = std::move(res.body());
  End(x, std::move(r));
}

void Engine::State::Redirect(const XferPtr& x, std::string_view location, unsigned code) {
  if (++x->redirects > kMaxRedirects) return Fail(x, fmt::format("stopped after {} redirects", kMaxRedirects));
  auto ref = boost::urls::parse_uri_reference(location);
  auto base = boost::urls::parse_uri(x->request.url);
  boost::urls::url next;
  if (!ref || !base || !boost::urls::resolve(*base, *ref, next)) {
    return Fail(x, fmt::format("invalid redirect address \"{}\"", location));
  }
  next.remove_fragment();
  std::optional<Address> address = ParseAddress(next.buffer());
  if (!address) return Fail(x, fmt::format("redirect to an address that is not http or https: \"{}\"", location));
  Request& req = x->request;
  if (address->origin != x->address.origin) {
    // The request's own headers and credentials carry the CRM's secret: they are for the
    // server they were configured for, not for wherever it sends us.
    req.headers.clear();
    req.basic_auth = false;
  }
  if (code == 301 || code == 302 || code == 303) {
    // As browsers do: the next hop fetches the answer instead of posting again.
    req.method = "GET";
    req.body.clear();
  }
  req.url = std::string(next.buffer());
  x->address = std::move(*address);
  x->retried = false;
  x->parser.reset();
  Begin(x);
}

void Engine::State::End(const XferPtr& x, Result r) {
  if (x->done) return;
  x->done = true;
  if (x->resolver) x->resolver->cancel();
  // Closed, not destroyed: an operation still under way on it ends with "aborted" and needs
  // the stream, buffer and parser until then; the transfer holds them that long.
  if (x->conn) x->conn->Close();
  active.erase(x->pos);
  pending.fetch_sub(1);
  Release(x);
  Finish finish = std::move(x->finish);
  if (finish) finish(std::move(r));
  StartWaiting();
}

ConnPtr Engine::State::TakeIdle(const std::string& origin) {
  auto it = idle.find(origin);
  if (it == idle.end() || it->second.empty()) return nullptr;
  ConnPtr c = std::move(it->second.back());
  it->second.pop_back();
  --idle_count;
  c->idle = false;
  ++c->generation;
  if (c->watched) {
    c->watched = false;
    boost::system::error_code ec;
    c->Socket().cancel(ec);
  }
  return c;
}

void Engine::State::PutIdle(ConnPtr c) {
  auto& conns = idle[c->origin];
  if (conns.size() >= options.max_in_flight) return c->Close();
  c->idle = true;
  c->idle_since = Clock::now();
  // A large answer leaves the read buffer grown; an idle connection should not hold on to it.
  if (c->buffer.capacity() > 16 * 1024) c->buffer.shrink_to_fit();
  conns.push_back(std::move(c));
  ++idle_count;
}

void Engine::State::Watch(const ConnPtr& c) {
  c->watched = true;
  std::uint64_t generation = c->generation;
  c->Socket().async_wait(tcp::socket::wait_read, [this, c, generation](boost::system::error_code ec) {
    // Readable while idle: the server closed it or says something unasked; either way it
    // cannot carry another request.
    if (ec == asio::error::operation_aborted || !c->idle || c->generation != generation) return;
    DropIdle(c);
  });
}

void Engine::State::DropIdle(const ConnPtr& c) {
  ConnPtr keep = c;  // `c` may be an element of the vector it is erased from
  auto& conns = idle[keep->origin];
  for (auto it = conns.begin(); it != conns.end(); ++it) {
    if (*it == keep) {
      conns.erase(it);
      --idle_count;
      break;
    }
  }
  keep->idle = false;
  ++keep->generation;
  keep->Close();
}

}  // namespace httpclient
