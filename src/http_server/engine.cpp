#include "http_server/engine.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "http_server/security.h"
#include "http_server/session.h"
#include "http_server/tls.h"
#include "logging/logging.h"

namespace http_server {

namespace net = boost::asio;
using tcp = net::ip::tcp;

void Group::GET(const std::string& path, Handler handler) { Handle("GET", path, std::move(handler)); }
void Group::POST(const std::string& path, Handler handler) { Handle("POST", path, std::move(handler)); }
void Group::Handle(const std::string& method, const std::string& path, Handler handler) {
  // The route gets its own copy of the group's middleware and gate as they are at this moment.
  engine_.AddRoute(method, prefix_ + path, middleware_, std::move(handler), gate_);
}

Gate RefusingCrossSite(Gate inner) {
  return [inner = std::move(inner)](Context& ctx) {
    if (CrossSite(ctx.request)) {
      RefuseCrossSite(ctx.response);
      return false;
    }
    return inner ? inner(ctx) : true;
  };
}

// The other constructor binds ioc_ to the new io_context, and own_ioc_ then takes ownership. Start
// and Stop later test own_ioc_ to tell whether the threads are theirs to manage.
Engine::Engine(ServerOptions options) : Engine(options, *new net::io_context) {
  own_ioc_.reset(&ioc_);
  // Only here is it known who runs the io_context: this engine, with io_threads threads.
  if (options_.io_threads == 1) accept_->SingleThreaded();
}

Engine::Engine(ServerOptions options, net::io_context& ioc) : options_(options), ioc_(ioc) {
  if (options_.io_threads == 0) options_.io_threads = std::max(1u, std::thread::hardware_concurrency());
  if (options_.max_connections == 0) options_.max_connections = DefaultMaxConnections();
  pool_ = std::make_unique<utils::WorkerPool>(options_.worker_threads, options_.max_queued,
                                              options_.max_worker_threads);
  accept_ = std::make_shared<AcceptLoop>(ioc_, options_.max_connections,
                                         [this](tcp::socket&& socket, ConnectionTicket ticket) {
                                           std::make_shared<Session>(*this, std::move(socket), std::move(ticket),
                                                                     tls_ ? tls_->Current() : nullptr)
                                               ->Start();
                                         });
}

Engine::~Engine() {
  Stop();
  // Jobs still queued post their answers to the stopped io_context, which discards them.
  pool_.reset();
}

void Engine::Use(Middleware middleware) { middleware_.push_back(std::move(middleware)); }

Group& Engine::NewGroup(const std::string& prefix, std::vector<Middleware> middleware) {
  return NewGroup(prefix, nullptr, std::move(middleware));
}

Group& Engine::NewGroup(const std::string& prefix, Gate gate, std::vector<Middleware> middleware) {
  // Each group is allocated separately, so the returned reference stays valid when more groups are
  // added.
  groups_.push_back(std::make_unique<Group>(*this, prefix, std::move(middleware), std::move(gate)));
  return *groups_.back();
}

void Engine::AddMount(Mount mount) { mounts_.push_back(std::move(mount)); }

void Engine::AddRoute(const std::string& method, const std::string& path, std::vector<Middleware> chain,
                      Handler handler, Gate gate) {
  // A browser holding cached credentials must not be made to change anything from another
  // site's page: every state-changing route refuses what the browser marks as cross-site,
  // before its own gate (so it costs no sign-in attempt) and before any handler.
  if (method != "GET" && method != "HEAD" && method != "OPTIONS") gate = RefusingCrossSite(std::move(gate));
  std::string key = method + " " + path;
  auto it = index_.find(key);
  if (it != index_.end()) {
    routes_[it->second].chain = std::move(chain);
    routes_[it->second].handler = std::move(handler);
    routes_[it->second].gate = std::move(gate);
    return;
  }
  index_[key] = routes_.size();
  routes_.push_back(Route{method, path, std::move(chain), std::move(handler), std::move(gate)});
}

std::vector<std::string> Engine::RouteTable() const {
  std::vector<std::string> out;
  for (const auto& r : routes_) out.push_back(r.method + " " + r.path);
  return out;
}

RouteMatch Engine::Match(const HttpRequest& req) const {
  RouteMatch m;
  auto target = boost::urls::parse_uri_reference(req.target());
  if (!target) {
    m.kind = RouteMatch::Kind::kBadRequest;
    return m;
  }
  // The path is compared decoded and without its query: "/a%20b?x=1" looks up "/a b".
  std::string path = target->path();
  if (path.empty()) path = "/";
  std::string method(req.method_string());
  auto it = index_.find(method + " " + path);
  if (it != index_.end()) {
    m.kind = RouteMatch::Kind::kRoute;
    m.chain = &routes_[it->second].chain;
    m.handler = &routes_[it->second].handler;
    if (routes_[it->second].gate) m.gate = &routes_[it->second].gate;
    return m;
  }
  // A path that differs from a route only by a trailing slash is sent to the route.
  std::string alt = path;
  // "/a/" tries "/a" and "/a" tries "/a/". The root is too short to lose its slash and tries "//".
  if (alt.size() > 1 && alt.back() == '/') alt.pop_back();
  else alt.push_back('/');
  auto alt_it = index_.find(method + " " + alt);
  if (alt_it != index_.end()) {
    m.kind = RouteMatch::Kind::kRedirect;
    // The location is the registered path plus the query still encoded as the client sent it, so
    // "/a/?x=%20" goes to "/a?x=%20".
    m.location = routes_[alt_it->second].path;
    if (target->has_query()) m.location += "?" + std::string(target->encoded_query());
  }
  // With no match, which includes a known path asked for with another method, the result keeps its
  // default kind.
  return m;
}

const Mount* Engine::FindMount(std::string_view path) const {
  // The first matching prefix wins, so a longer prefix such as "/a/b/" must be added before "/a/".
  for (const auto& m : mounts_)
    if (path.substr(0, m.prefix.size()) == m.prefix) return &m;
  return nullptr;
}

void Engine::RunChain(Context& ctx, const std::vector<Middleware>* chain, const Handler& handler) const {
  std::size_t engine_n = middleware_.size();
  std::size_t chain_n = chain ? chain->size() : 0;
  // Step i runs the i-th middleware (engine-wide first, then the group's) with the rest of
  // the chain as its `next`; past the last one it runs the handler.
  std::function<void(std::size_t)> step = [&](std::size_t i) {
    // With two engine-wide middlewares and one of the group, steps 0 and 1 are the engine's, step
    // 2 is (*chain)[0] and step 3 the handler. A middleware that does not call its `next` ends the
    // chain there. `next` refers to locals of this call, so it must not be kept for later.
    if (i < engine_n) {
      middleware_[i](ctx, [&, i] { step(i + 1); });
    } else if (i < engine_n + chain_n) {
      (*chain)[i - engine_n](ctx, [&, i] { step(i + 1); });
    } else if (handler) {
      handler(ctx);
    }
  };
  step(0);
}

bool Engine::PostWork(std::function<void()> job) { return pool_->Post(std::move(job)); }

boost::system::error_code Engine::Listen(const std::string& address) {
  boost::system::error_code ec;
  // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:8080"
  // gives "[::1]" and "8080", and the brackets come off before resolving.
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return net::error::invalid_argument;
  std::string host = address.substr(0, colon);
  std::string port_text = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned long port = 0;
  try {
    std::size_t used = 0;
    port = std::stoul(port_text, &used);
    // stoul stops at the first character that is not a digit, so comparing the length used rejects
    // "80x". Port 0 passes: the system then picks a free port, which Port() reports.
    if (used != port_text.size() || port > 65535) return net::error::invalid_argument;
  } catch (const std::exception&) {
    return net::error::invalid_argument;
  }

  tcp::endpoint endpoint;
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
  } else {
    tcp::resolver resolver(ioc_);
    auto results = resolver.resolve(host, port_text, tcp::resolver::passive, ec);
    if (ec) return ec;
    // Only the first address the name resolves to is bound.
    endpoint = results.begin()->endpoint();
  }
  auto& acceptor = accept_->Acceptor();
  auto open_bind = [&](const tcp::endpoint& ep) {
    boost::system::error_code e;
    // A failed first attempt can leave the acceptor open, and opening it again would be an error.
    if (acceptor.is_open()) acceptor.close(e);
    acceptor.open(ep.protocol(), e);
    if (e) return e;
    acceptor.set_option(net::socket_base::reuse_address(true), e);
    // An empty host serves IPv4 and IPv6 alike.
    if (host.empty()) acceptor.set_option(net::ip::v6_only(false), e);
    acceptor.bind(ep, e);
    if (e) return e;
    acceptor.listen(net::socket_base::max_listen_connections, e);
    return e;
  };
  ec = open_bind(endpoint);
  if (ec && host.empty()) {
    // No IPv6 on this machine: every IPv4 interface.
    ec = open_bind(tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port)));
  }
  // Closing makes a failed Listen visible later: Port() returns 0, and the accept loop finds its
  // acceptor closed and starts nothing.
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

unsigned short Engine::Port() const {
  boost::system::error_code ec;
  auto ep = accept_->Acceptor().local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Engine::RunIo() {
  for (;;) {
    try {
      // After an exception, run() may be called again without a restart and goes on with the
      // remaining handlers. A normal return means the io_context was stopped or ran out of work.
      ioc_.run();
      return;
    } catch (const std::exception& e) {
      // A completion handler that throws must not take the I/O thread (and the process)
      // with it; the connection it served is gone, the others go on.
      logging::NewLogger().Error(fmt::format("http server: {}", e.what()));
    }
  }
}

void Engine::Run() {
  accept_->Start();
  // The calling thread serves as one of the I/O threads, so io_threads = 4 starts three more, and
  // Run blocks until its own RunIo returns.
  for (std::size_t i = 1; i < options_.io_threads; ++i) threads_.emplace_back([this] { RunIo(); });
  RunIo();
}

void Engine::Start() {
  // started_ is needed besides threads_, which stays empty with a borrowed io_context. It is not
  // reset by Stop, so an engine started this way cannot be started again.
  if (!threads_.empty() || started_) return;
  started_ = true;
  accept_->Start();
  if (!own_ioc_) return;
  for (std::size_t i = 0; i < options_.io_threads; ++i) threads_.emplace_back([this] { RunIo(); });
}

void Engine::StopAccepting() { accept_->Stop(); }

void Engine::Stop() {
  accept_->Stop();
  // A borrowed io_context may serve other work, so it is left running and only the accepting ends.
  if (!own_ioc_) return;
  ioc_.stop();
  for (auto& t : threads_)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  threads_.clear();
}

}  // namespace http_server
