// The process's HTTP server. StartRoute runs on a thread of its own (started by StartApp),
// builds the engine, then becomes one of the engine's I/O threads until the process ends;
// the engine is never destroyed, since the process ends by exit() without an orderly
// shutdown and the I/O threads must not outlive it.
#include "http_server/http_server.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/signal_set.hpp>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <vector>

#include "configs/config.h"
#include "http_server/gzip.h"
#include "http_server/mount.h"
#include "http_server/recovery.h"
#include "http_server/tls.h"
#include "logging/logging.h"
#include "utils/signal.h"

namespace http_server {

namespace {
std::atomic<bool> g_release{false};
std::mutex g_mu;
RouteRegistrar g_registrar;
std::function<void(Engine&)> g_on_listening;
std::vector<Mount> g_mounts;

// The host part of a Host header, when it is a plain name or address ("" when not): what a
// redirect may carry back to the client without letting it write the Location header.
std::string HostOnly(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    auto end = host.find(']');
    if (end == std::string_view::npos) return "";
    for (char c : host.substr(1, end - 1))
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return "";
    return std::string(host.substr(0, end + 1));
  }
  host = host.substr(0, host.find(':'));
  for (char c : host)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return "";
  return std::string(host);
}

// Every request on the redirect port: to the same path on the HTTPS address. No route runs
// there, so nothing but the redirect ever crosses in clear text.
Mount RedirectMount(std::int64_t https_port, std::string fallback_host) {
  return Mount{"/", [https_port, fallback_host](HttpRequest&& req, Reply reply) {
                 std::string host = HostOnly(req[boost::beast::http::field::host]);
                 if (host.empty()) host = fallback_host;
                 std::string target(req.target());
                 if (target.empty() || target.front() != '/') target = "/";
                 std::string location = "https://" + host;
                 if (https_port != 443) location += ":" + std::to_string(https_port);
                 location += target;
                 bool safe = req.method() == boost::beast::http::verb::get || req.method() == boost::beast::http::verb::head;
                 HttpResponse res{safe ? boost::beast::http::status::moved_permanently
                                       : boost::beast::http::status::permanent_redirect,
                                  req.version()};
                 res.set(boost::beast::http::field::location, location);
                 res.keep_alive(false);
                 res.prepare_payload();
                 reply(std::move(res));
               },
               nullptr, nullptr};
}

// SIGHUP reads the certificate and key again; connections already open keep theirs. It is
// caught with TLS off too, so that a reload (systemctl reload) never ends the service.
void ReloadOnHangup(std::shared_ptr<boost::asio::signal_set> signals, std::shared_ptr<TlsContext> tls) {
  signals->async_wait([signals, tls](const boost::system::error_code& ec, int) {
    if (ec) return;
    if (!tls) {
      logging::NewLogger().Info("SIGHUP: nothing to reload, TLS is off");
    } else if (auto err = tls->Reload(); !err.empty()) {
      logging::NewLogger().Error("SIGHUP: TLS certificate not reloaded, the previous one is still served: " + err);
    } else {
      logging::NewLogger().Info("SIGHUP: TLS certificate reloaded from " + tls->CertFile());
    }
    ReloadOnHangup(signals, tls);
  });
}

void PrintRoutes(const Engine& engine) {
  for (const auto& route : engine.RouteTable()) {
    auto space = route.find(' ');
    std::printf("[HTTP-debug] %-7s %s\n", route.substr(0, space).c_str(), route.substr(space + 1).c_str());
  }
  std::fflush(stdout);
}
}  // namespace

void SetReleaseMode(bool release) { g_release = release; }
bool IsReleaseMode() { return g_release; }

void SetRouteRegistrar(RouteRegistrar registrar) {
  std::lock_guard lock(g_mu);
  g_registrar = std::move(registrar);
}

void SetOnListening(std::function<void(Engine&)> hook) {
  std::lock_guard lock(g_mu);
  g_on_listening = std::move(hook);
}

void AddMount(Mount mount) {
  std::lock_guard lock(g_mu);
  g_mounts.push_back(std::move(mount));
}

void StartRoute() {
  ServerOptions options;
  options.debug_log = !g_release;
  // PMS requests wait on the PBX's scripts (seconds each) and on their room's earlier
  // actions; none of that may make a collection or another room wait for a thread.
  options.max_worker_threads = 128;
  // Handlers run on the workers; the I/O thread only reads, routes and writes, and one is
  // ample on the appliance's two cores (the PBX and its database need the other). With one,
  // connections go without strands: a third more requests per CPU-second on the cheap paths.
  options.io_threads = 1;
  auto* engine = new Engine(options);

  RouteRegistrar registrar;
  {
    std::lock_guard lock(g_mu);
    registrar = g_registrar;
    for (const auto& m : g_mounts) engine->AddMount(m);
  }
  engine->Use(Gzip());
  engine->Use(Recovery());
  if (registrar) registrar(*engine);
  if (!g_release) PrintRoutes(*engine);

  const auto& conf = configs::Conf();
  std::shared_ptr<TlsContext> tls;
  if (!conf.webTLSCert.empty() || !conf.webTLSKey.empty()) {
    std::string err;
    std::shared_ptr<boost::asio::ssl::context> ctx;
    if (conf.webTLSCert.empty() || conf.webTLSKey.empty()) {
      err = "webTLSCert and webTLSKey must both be set to serve HTTPS";
    } else {
      ctx = TlsContext::Load(conf.webTLSCert, conf.webTLSKey, &err);
    }
    if (!ctx) {
      logging::NewLogger().Error(err);
      utils::FailStart();
      return;
    }
    tls = std::make_shared<TlsContext>(conf.webTLSCert, conf.webTLSKey, std::move(ctx));
    engine->SetTls(tls);
    SetServerTls(tls);
  } else {
    logging::NewLogger().Warning(
        "TLS is off (webTLSCert and webTLSKey are not set): the API's, the panel's and Socket.IO's credentials "
        "travel in clear text");
  }
  std::string addr = fmt::format("{}:{}", conf.webhost, conf.webport);
  logging::NewLogger().Info(fmt::format("http addr: {}", addr));
  if (auto ec = engine->Listen(addr)) {
    logging::NewLogger().Error(fmt::format("listen tcp {}: {}", addr, ec.message()));
    utils::FailStart();
    return;
  }
  if (tls) logging::NewLogger().Info(fmt::format("https on {} with the certificate of {}", addr, conf.webTLSCert));
  ReloadOnHangup(std::make_shared<boost::asio::signal_set>(engine->IoContext(), SIGHUP), tls);
  if (conf.webRedirectPort != 0 && !tls) {
    logging::NewLogger().Warning("webRedirectPort is ignored: it redirects to HTTPS, and TLS is off");
  } else if (conf.webRedirectPort != 0) {
    ServerOptions redirect_options;
    redirect_options.worker_threads = 1;
    redirect_options.max_queued = 16;
    redirect_options.body_limit = 64 << 10;
    redirect_options.max_connections = 256;
    auto* redirect = new Engine(redirect_options, engine->IoContext());
    redirect->AddMount(RedirectMount(conf.webport, conf.webhost.empty() || conf.webhost == "0.0.0.0" || conf.webhost == "::"
                                                       ? "localhost"
                                                       : conf.webhost));
    std::string redirect_addr = fmt::format("{}:{}", conf.webhost, conf.webRedirectPort);
    if (auto ec = redirect->Listen(redirect_addr)) {
      logging::NewLogger().Error(fmt::format("listen tcp {}: {}", redirect_addr, ec.message()));
      utils::FailStart();
      return;
    }
    logging::NewLogger().Info(fmt::format("http redirect to https: {}", redirect_addr));
    redirect->Start();
  }
  std::function<void(Engine&)> on_listening;
  {
    std::lock_guard lock(g_mu);
    on_listening = g_on_listening;
  }
  if (on_listening) on_listening(*engine);
  engine->Run();
  logging::NewLogger().Error("http server stopped");
  utils::FailStart();
}

}  // namespace http_server
