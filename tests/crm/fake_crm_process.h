// Runs tests/fakes/fake_crm/fake_crm.py as a child process and talks to its control
// endpoints. The fake stops when its stdin closes (the destructor), so a crashed test
// leaves nothing behind. Built with FakeCrm::Tls it also serves https (TlsUrl) from the
// given certificate and key, on a port that answers plain HTTP too.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "httpclient/httpclient.h"

namespace crmtest {

class FakeCrm {
 public:
  struct Tls {
    std::string cert;  // PEM files
    std::string key;
  };

  FakeCrm() { Start(nullptr); }
  explicit FakeCrm(const Tls& tls) { Start(&tls); }
  ~FakeCrm() {
    close(stdin_);
    int status = 0;
    // It exits at once on EOF; a stuck fake is ended rather than waited for.
    for (int i = 0; i < 50 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(20000);
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  FakeCrm(const FakeCrm&) = delete;
  FakeCrm& operator=(const FakeCrm&) = delete;

  const std::string& Url() const { return url_; }
  int Port() const { return port_; }
  // https://127.0.0.1:<port>; only with Tls. The same port answers plain http as well.
  const std::string& TlsUrl() const { return tls_url_; }
  int TlsPort() const { return tls_port_; }

  void Configure(const nlohmann::json& config) { Control("POST", "/__fake/config", config.dump()); }
  void Reset() { Control("POST", "/__fake/reset", ""); }
  nlohmann::json Requests() { return nlohmann::json::parse(Control("GET", "/__fake/requests", "")); }
  // The server name each TLS handshake asked for (null where none was sent), in order.
  nlohmann::json TlsNames() { return nlohmann::json::parse(Control("GET", "/__fake/tls_names", "")); }
  // Every recorded request once `count` have arrived or `timeout_s` has passed.
  nlohmann::json Wait(std::size_t count, double timeout_s = 10) {
    return nlohmann::json::parse(
        Control("GET", "/__fake/wait?count=" + std::to_string(count) + "&timeout=" + std::to_string(timeout_s), ""));
  }

  // The decoded query parameters of one recorded request, in order.
  static std::vector<std::pair<std::string, std::string>> Params(const nlohmann::json& request) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& p : request["params"]) out.emplace_back(p[0].get<std::string>(), p[1].get<std::string>());
    return out;
  }
  static std::string Header(const nlohmann::json& request, const std::string& name) {
    for (const auto& h : request["headers"]) {
      if (h[0] == name) return h[1];
    }
    return "<absent>";
  }

 private:
  std::string Control(const std::string& method, const std::string& path, const std::string& body) {
    httpclient::Request req;
    req.method = method;
    req.url = url_ + path;
    req.body = body;
    auto r = httpclient::Perform(control_, req, 60'000);
    if (!r.Ok()) throw std::runtime_error("fake CRM control: " + r.error);
    return r.body;
  }

  void Start(const Tls* tls) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      // The system interpreter directly: version-manager shims on PATH cost seconds.
      const char* python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
      if (tls) {
        execlp(python, "python3", VELMORA_FAKE_CRM, "--tls", tls->cert.c_str(), tls->key.c_str(),
               static_cast<char*>(nullptr));
      } else {
        execlp(python, "python3", VELMORA_FAKE_CRM, static_cast<char*>(nullptr));
      }
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    FILE* f = fdopen(out[0], "r");
    bool started = f && std::fscanf(f, "PORT %d", &port_) == 1 &&
                   (!tls || std::fscanf(f, " TLSPORT %d", &tls_port_) == 1);
    if (f) std::fclose(f);
    if (!started) {
      close(stdin_);
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      throw std::runtime_error("fake CRM did not start");
    }
    url_ = "http://127.0.0.1:" + std::to_string(port_);
    if (tls) tls_url_ = "https://127.0.0.1:" + std::to_string(tls_port_);
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
  int tls_port_ = 0;
  std::string url_;
  std::string tls_url_;
  // The control requests' own engine.
  httpclient::Engine control_{httpclient::Engine::Options{}};
};

}  // namespace crmtest
