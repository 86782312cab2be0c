// The process's HTTP server (see http_server.h). Its I/O runs on the engine's own thread
// from Start to Stop; the owner stops it before the parts its handlers use go away.
#include "http_server/http_server.h"

#include <fmt/format.h>

#include <cctype>
#include <csignal>
#include <cstdio>

#include "configs/config.h"
#include "http_server/gzip.h"
#include "http_server/recovery.h"
#include "http_server/tls.h"
#include "logging/logging.h"
#include "utils/signal.h"

namespace http_server {

namespace {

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

void PrintRoutes(const Engine& engine) {
  for (const auto& route : engine.RouteTable()) {
    auto space = route.find(' ');
    std::printf("[HTTP-debug] %-7s %s\n", route.substr(0, space).c_str(), route.substr(space + 1).c_str());
  }
  std::fflush(stdout);
}
}  // namespace

Server::Server(Options options) : options_(std::move(options)) {
  const auto& conf = configs::Conf();
  tls_wanted_ = !conf.webTLSCert.empty() || !conf.webTLSKey.empty();
  ServerOptions engine_options;
  engine_options.debug_log = !options_.release;
  // PMS requests wait on the PBX's scripts (seconds each) and on their room's earlier
  // actions; none of that may make a collection or another room wait for a thread.
  engine_options.max_worker_threads = 128;
  // Handlers run on the workers; the I/O thread only reads, routes and writes, and one is
  // ample on the appliance's two cores (the PBX and its database need the other). With one,
  // connections go without strands: a third more requests per CPU-second on the cheap paths.
  engine_options.io_threads = 1;
  engine_ = std::make_unique<Engine>(engine_options);
  engine_->Use(Gzip());
  engine_->Use(Recovery());
}

Server::~Server() { Stop(); }

void Server::AddMount(Mount mount) { engine_->AddMount(std::move(mount)); }

// SIGHUP reads the certificate and key again; connections already open keep theirs. It is
// caught with TLS off too, so that a reload (systemctl reload) never ends the service.
void Server::WaitForHangup() {
  hangup_->async_wait([this](const boost::system::error_code& ec, int) {
    if (ec) return;
    if (!tls_) {
      logging::NewLogger().Info("SIGHUP: nothing to reload, TLS is off");
    } else if (auto err = tls_->Reload(); !err.empty()) {
      logging::NewLogger().Error("SIGHUP: TLS certificate not reloaded, the previous one is still served: " + err);
    } else {
      logging::NewLogger().Info("SIGHUP: TLS certificate reloaded from " + tls_->CertFile());
    }
    WaitForHangup();
  });
}

bool Server::Start() {
  if (!options_.release) PrintRoutes(*engine_);

  const auto& conf = configs::Conf();
  if (tls_wanted_) {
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
      return false;
    }
    tls_ = std::make_shared<TlsContext>(conf.webTLSCert, conf.webTLSKey, std::move(ctx));
    engine_->SetTls(tls_);
  } else {
    logging::NewLogger().Warning(
        "TLS is off (webTLSCert and webTLSKey are not set): the API's, the panel's and Socket.IO's credentials "
        "travel in clear text");
  }
  std::string addr = fmt::format("{}:{}", conf.webhost, conf.webport);
  logging::NewLogger().Info(fmt::format("http addr: {}", addr));
  if (auto ec = engine_->Listen(addr)) {
    logging::NewLogger().Error(fmt::format("listen tcp {}: {}", addr, ec.message()));
    utils::FailStart();
    return false;
  }
  if (tls_) logging::NewLogger().Info(fmt::format("https on {} with the certificate of {}", addr, conf.webTLSCert));
  hangup_ = std::make_unique<boost::asio::signal_set>(engine_->IoContext(), SIGHUP);
  WaitForHangup();
  if (conf.webRedirectPort != 0 && !tls_) {
    logging::NewLogger().Warning("webRedirectPort is ignored: it redirects to HTTPS, and TLS is off");
  } else if (conf.webRedirectPort != 0) {
    ServerOptions redirect_options;
    redirect_options.worker_threads = 1;
    redirect_options.max_queued = 16;
    redirect_options.body_limit = 64 << 10;
    redirect_options.max_connections = 256;
    redirect_ = std::make_unique<Engine>(redirect_options, engine_->IoContext());
    redirect_->AddMount(RedirectMount(conf.webport, conf.webhost.empty() || conf.webhost == "0.0.0.0" || conf.webhost == "::"
                                                        ? "localhost"
                                                        : conf.webhost));
    std::string redirect_addr = fmt::format("{}:{}", conf.webhost, conf.webRedirectPort);
    if (auto ec = redirect_->Listen(redirect_addr)) {
      logging::NewLogger().Error(fmt::format("listen tcp {}: {}", redirect_addr, ec.message()));
      utils::FailStart();
      return false;
    }
    logging::NewLogger().Info(fmt::format("http redirect to https: {}", redirect_addr));
    redirect_->Start();
  }
  if (options_.on_listening) options_.on_listening(*engine_);
  work_.emplace(boost::asio::make_work_guard(engine_->IoContext()));
  engine_->Start();
  return true;
}

void Server::StopAccepting() {
  if (redirect_) redirect_->StopAccepting();
  engine_->StopAccepting();
}

void Server::Stop() {
  // The redirect engine's listener and connections live on the engine's io_context: the
  // engine's Stop ends them both, and joins the one I/O thread.
  StopAccepting();
  work_.reset();
  engine_->Stop();
}

}  // namespace http_server
