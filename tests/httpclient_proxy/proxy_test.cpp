// The feed engine behind an HTTP proxy named in the environment: plain requests go to the
// proxy with the whole address as their target, https ones through a CONNECT tunnel with the
// certificate checked against the real server's name; no_proxy and this machine's own
// addresses go straight out. The fake proxy takes every host name to be this machine, so
// names that exist nowhere ("crm.test") reach the fake CRM only through it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fake_crm_process.h"
#include "httpclient/httpclient.h"

namespace {

using crmtest::FakeCrm;
using namespace std::chrono_literals;

// Sets environment variables for the life of the object (an Engine reads its proxy
// settings when it is made) and puts the old values back.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::string>& vars) {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY",
                             "SSL_CERT_FILE"}) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      ::unsetenv(name);
    }
    for (const auto& [name, value] : vars) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class FakeProxy {
 public:
  FakeProxy() {
    char tmpl[] = "/tmp/velmora-proxy-log-XXXXXX";
    int fd = ::mkstemp(tmpl);
    ::close(fd);
    log_ = tmpl;
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::execl("/usr/bin/python3", "python3", VELMORA_FAKE_PROXY, log_.c_str(), static_cast<char*>(nullptr));
      ::execlp("python3", "python3", VELMORA_FAKE_PROXY, log_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    FILE* f = ::fdopen(out[0], "r");
    if (!f || std::fscanf(f, "PORT %d", &port_) != 1) throw std::runtime_error("fake proxy did not start");
    std::fclose(f);
  }
  ~FakeProxy() {
    ::close(stdin_);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    std::filesystem::remove(log_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  // The request heads the proxy received, in order.
  std::vector<nlohmann::json> Log() const {
    std::vector<nlohmann::json> out;
    std::ifstream f(log_);
    for (std::string line; std::getline(f, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  std::string log_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

int PortOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

httpclient::Result Send(httpclient::Engine& engine, httpclient::Request request) {
  std::promise<httpclient::Result> done;
  auto result = done.get_future();
  bool queued = engine.Submit([request] { return std::optional<httpclient::Request>(request); },
                              [&done](httpclient::Result r) { done.set_value(std::move(r)); });
  EXPECT_TRUE(queued);
  if (result.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "no result";
    return {};
  }
  return result.get();
}

httpclient::Request Get(const std::string& url) {
  httpclient::Request r;
  r.url = url;
  r.headers = {{"X-Api-Key", "s3cret"}};
  return r;
}

TEST(HttpProxy, PlainRequestsGoThroughTheProxyWithItsCredentials) {
  FakeCrm crm;
  FakeProxy proxy;
  // Credentials in the proxy address, percent-encoded as in any address.
  ScopedEnv env({{"http_proxy", "http://agent:p%40ss@127.0.0.1:" + std::to_string(proxy.Port())}});
  httpclient::Engine engine({});
  std::string url = "http://crm.test:" + std::to_string(PortOf(crm.Url())) + "/cb?event=call_answered&n=1";
  auto r = Send(engine, Get(url));
  ASSERT_TRUE(r.Ok()) << r.error;
  EXPECT_EQ(r.status, "200 OK");
  auto log = proxy.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "GET");
  EXPECT_EQ(log[0]["target"], url);
  EXPECT_EQ(log[0]["proxy_authorization"], "Basic YWdlbnQ6cEBzcw==");  // agent:p@ss
  auto got = crm.Wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["target"], "/cb?event=call_answered&n=1");
  EXPECT_EQ(FakeCrm::Header(got[0], "X-Api-Key"), "s3cret");
  EXPECT_EQ(FakeCrm::Header(got[0], "Host"), "crm.test:" + std::to_string(PortOf(crm.Url())));
}

TEST(HttpProxy, NoProxyListAndThisMachineGoStraightOut) {
  FakeCrm crm;
  FakeProxy proxy;
  std::string crm_port = std::to_string(PortOf(crm.Url()));
  struct Case {
    const char* name;
    std::string no_proxy;
    std::string url;
    bool reaches_crm;  // straight out: only this machine's own addresses resolve
  };
  const Case cases[] = {
      {"loopback address", "", "http://127.0.0.1:" + crm_port + "/a", true},
      {"localhost", "", "http://localhost:" + crm_port + "/b", true},
      {"listed name", "other.example, crm.test", "http://crm.test:" + crm_port + "/c", false},
      {"listed domain, leading dot", ".test", "http://crm.test:" + crm_port + "/d", false},
      {"listed domain", "test", "http://a.crm.test:" + crm_port + "/e", false},
      {"everything", "*", "http://crm.test:" + crm_port + "/f", false},
  };
  for (const auto& c : cases) {
    ScopedEnv env({{"HTTP_PROXY", proxy.Url()}, {"NO_PROXY", c.no_proxy}});
    httpclient::Engine engine({});
    auto r = Send(engine, Get(c.url));
    if (c.reaches_crm) {
      EXPECT_TRUE(r.Ok()) << c.name << ": " << r.error;
    } else {
      // Sent straight to a name that does not exist: it cannot be resolved.
      EXPECT_FALSE(r.got_status) << c.name;
      EXPECT_NE(r.error.find("resolve"), std::string::npos) << c.name << ": " << r.error;
    }
  }
  EXPECT_TRUE(proxy.Log().empty());
  EXPECT_EQ(crm.Requests().size(), 2u);
}

TEST(HttpProxy, HttpsGoesThroughATunnelAndChecksTheServersName) {
  FakeProxy proxy;
  std::string ca = std::string(VELMORA_TEST_TLS_DIR) + "/ca.pem";
  FakeCrm crm(FakeCrm::Tls{std::string(VELMORA_TEST_TLS_DIR) + "/server.pem",
                           std::string(VELMORA_TEST_TLS_DIR) + "/server.key"});
  std::string tls_port = std::to_string(PortOf(crm.TlsUrl()));
  ScopedEnv env({{"https_proxy", proxy.Url()}, {"SSL_CERT_FILE", ca}});
  httpclient::Engine engine({});
  struct Case {
    const char* name;
    std::string url;
    const char* error;  // nullptr: answered
  };
  const Case cases[] = {
      // The certificate names crm.test: the tunnel's far end, not the proxy, is checked.
      {"certificate for the name", "https://crm.test:" + tls_port + "/tunnel?x=1", nullptr},
      {"certificate for another name", "https://other.test:" + tls_port + "/x", "TLS handshake"},
      {"tunnel refused", "https://refused.test:" + tls_port + "/x", "the proxy refused the tunnel: 403 Forbidden"},
  };
  for (const auto& c : cases) {
    auto r = Send(engine, Get(c.url));
    if (!c.error) {
      EXPECT_TRUE(r.Ok()) << c.name << ": " << r.error;
      EXPECT_EQ(r.status, "200 OK") << c.name;
    } else {
      EXPECT_FALSE(r.got_status) << c.name;
      EXPECT_NE(r.error.find(c.error), std::string::npos) << c.name << ": " << r.error;
    }
  }
  auto log = proxy.Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["method"], "CONNECT");
  EXPECT_EQ(log[0]["target"], "crm.test:" + tls_port);
  // Only the request that got through the tunnel and past the certificate check arrived,
  // with its secret header, which the proxy never saw in the clear.
  auto got = crm.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["target"], "/tunnel?x=1");
  EXPECT_EQ(FakeCrm::Header(got[0], "X-Api-Key"), "s3cret");
}

TEST(HttpProxy, AProxyAddressThatCannotBeUsedFailsTheRequestsThatNeedIt) {
  FakeCrm crm;
  std::string crm_port = std::to_string(PortOf(crm.Url()));
  // Requests that would go through an unusable proxy fail rather than slip out directly.
  for (const char* proxy : {"https://127.0.0.1:3128", "::::"}) {
    ScopedEnv env({{"http_proxy", std::string(proxy)}});
    httpclient::Engine engine({});
    auto r = Send(engine, Get("http://crm.test:" + crm_port + "/x"));
    EXPECT_FALSE(r.got_status) << proxy;
    EXPECT_NE(r.error.find("proxy address in the environment cannot be used"), std::string::npos)
        << proxy << ": " << r.error;
  }
  EXPECT_TRUE(crm.Requests().empty());
}

}  // namespace
