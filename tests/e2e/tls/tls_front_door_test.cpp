// The HTTP engine serving TLS against clients that mean harm, with short time-outs: silent
// connections, a handshake trickled byte by byte, plain HTTP and other bytes that are not
// TLS, a flood of half-open connections at the ceiling; then keep-alive requests, and a
// certificate reloaded under an open connection. The certificates come from a test CA made
// here with Debian's openssl.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_server/engine.h"
#include "http_server/tls.h"

namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using http_server::Context;
using http_server::Engine;
using http_server::ServerOptions;
using http_server::TlsContext;

// A CA and two server certificates for 127.0.0.1 ("a" and "b"), in a directory of its own.
class Pki {
 public:
  Pki() {
    dir_ = std::filesystem::temp_directory_path() / ("velmora-tls-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    Run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-ca -keyout ca.key -out ca.pem");
    Run("printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext");
    for (const char* n : {"a", "b"}) {
      std::string name(n);
      Run("openssl req -newkey rsa:2048 -nodes -subj /CN=" + name + " -keyout " + name + ".key -out " + name +
          ".csr && openssl x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
          "-extfile san.ext -out " + name + ".pem && chmod 600 " + name + ".key");
    }
  }
  ~Pki() { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  void Run(const std::string& cmd) {
    std::string full = "cd '" + dir_.string() + "' && (" + cmd + ") >/dev/null 2>&1";
    ASSERT_EQ(std::system(full.c_str()), 0) << cmd;
  }
  std::filesystem::path dir_;
};

const Pki& TestPki() {
  static Pki pki;
  return pki;
}

std::shared_ptr<TlsContext> ServerTls(const std::string& name) {
  std::string err;
  auto ctx = TlsContext::Load(TestPki().Path(name + ".pem"), TestPki().Path(name + ".key"), &err);
  EXPECT_TRUE(ctx) << err;
  return std::make_shared<TlsContext>(TestPki().Path(name + ".pem"), TestPki().Path(name + ".key"), ctx);
}

struct TlsServer {
  explicit TlsServer(ServerOptions opt, std::shared_ptr<TlsContext> tls = ServerTls("a")) : engine(opt) {
    engine.NewGroup("/r").GET("/get", [](Context& c) { c.Write(200, "text/plain", "get:" + c.Query("q")); });
    engine.SetTls(tls);
    EXPECT_FALSE(engine.Listen("127.0.0.1:0"));
    engine.Start();
  }
  Engine engine;
};

// A client that trusts the test CA only.
class TlsClient {
 public:
  explicit TlsClient(unsigned short port) : ctx_(ssl::context::tls_client), stream_(ioc_, ctx_) {
    ctx_.load_verify_file(TestPki().Path("ca.pem"));
    ctx_.set_verify_mode(ssl::verify_peer);
    stream_.lowest_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    stream_.handshake(ssl::stream_base::client);
  }
  std::string Get(const std::string& q) {
    http::request<http::empty_body> req{http::verb::get, "/r/get?q=" + q, 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(stream_, req);
    http::response<http::string_body> res;
    http::read(stream_, buf_, res);
    return res.body();
  }
  std::string PeerName() {
    X509* cert = SSL_get1_peer_certificate(stream_.native_handle());
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof name);
    X509_free(cert);
    return name;
  }

 private:
  net::io_context ioc_;
  ssl::context ctx_;
  ssl::stream<tcp::socket> stream_;
  boost::beast::flat_buffer buf_;
};

// A real ClientHello, as the bytes a client would put on the wire first.
std::string ClientHello() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* s = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(s, in, out);
  SSL_set_connect_state(s);
  SSL_do_handshake(s);
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  std::string hello(data, static_cast<std::size_t>(n));
  SSL_free(s);
  SSL_CTX_free(ctx);
  return hello;
}

int Connect(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Reads until the server closes or `limit` passes; what it sent, and whether it closed.
struct Seen {
  std::string bytes;
  bool closed = false;
  std::chrono::milliseconds after{0};
};
Seen Watch(int fd, std::chrono::milliseconds limit, const std::string& trickle = "",
           std::chrono::milliseconds every = 0ms) {
  Seen seen;
  const auto start = std::chrono::steady_clock::now();
  std::size_t sent = 0;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now - start > limit) break;
    if (sent < trickle.size()) {
      [[maybe_unused]] auto n = ::send(fd, trickle.data() + sent, 1, MSG_NOSIGNAL);
      ++sent;
    }
    pollfd p{fd, POLLIN, 0};
    int wait = every.count() > 0 ? static_cast<int>(every.count()) : 20;
    if (::poll(&p, 1, wait) > 0) {
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        seen.closed = true;
        seen.after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        break;
      }
      seen.bytes.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return seen;
}

TEST(TlsFrontDoor, ConnectionsThatNeverFinishAHandshakeAreCutOffWithoutAByte) {
  ServerOptions opt;
  opt.idle_timeout = 300ms;
  opt.read_timeout = 800ms;
  TlsServer s(opt);
  const std::string hello = ClientHello();
  ASSERT_GT(hello.size(), 100u);
  struct Case {
    const char* name;
    std::string send;                 // sent at once, or one byte per `every`
    std::chrono::milliseconds every;  // 0: at once
    std::chrono::milliseconds min_close, max_close;
  };
  const std::vector<Case> cases = {
      // Cut off by the idle time-out, not the request time-out.
      {"silent", "", 0ms, 250ms, 750ms},
      {"plain HTTP", "GET /r/get HTTP/1.1\r\nHost: x\r\n\r\n", 0ms, 0ms, 250ms},
      {"plain HTTP POST", "POST /r/get HTTP/1.1\r\nContent-Length: 1\r\n\r\nx", 0ms, 0ms, 250ms},
      {"binary noise", std::string(40, '\x01'), 0ms, 0ms, 250ms},
      {"half a ClientHello", hello.substr(0, hello.size() / 2), 0ms, 700ms, 2000ms},
      // Trickled: each byte well inside the idle time-out, the whole far beyond the
      // request time-out, which is what cuts it off.
      {"trickled ClientHello", hello, 30ms, 700ms, 2000ms},
  };
  // All at once, as a flood would be: none holds up another.
  std::vector<std::thread> threads;
  std::vector<Seen> seen(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    int fd = Connect(s.engine.Port());
    threads.emplace_back([&, i, fd] {
      const auto& c = cases[i];
      if (c.every.count() == 0 && !c.send.empty())
        [[maybe_unused]] auto n = ::send(fd, c.send.data(), c.send.size(), MSG_NOSIGNAL);
      seen[i] = Watch(fd, 3s, c.every.count() > 0 ? c.send : "", c.every);
    });
  }
  EXPECT_EQ(TlsClient(s.engine.Port()).Get("meanwhile"), "get:meanwhile");
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(seen[i].bytes, "") << "the server answered something";
    EXPECT_TRUE(seen[i].closed);
    EXPECT_GE(seen[i].after, cases[i].min_close);
    EXPECT_LE(seen[i].after, cases[i].max_close);
  }
  // Every place is free again.
  for (int i = 0; i < 100 && s.engine.Connections() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.engine.Connections(), 0u);
}

TEST(TlsFrontDoor, AFloodOfHalfOpenConnectionsHoldsTheCeilingAndThenServes) {
  ServerOptions opt;
  opt.idle_timeout = 400ms;
  opt.read_timeout = 1000ms;
  opt.max_connections = 8;
  TlsServer s(opt);
  std::vector<int> flood;
  for (int i = 0; i < 40; ++i) flood.push_back(Connect(s.engine.Port()));
  const std::string hello = ClientHello();
  for (std::size_t i = 0; i < flood.size(); i += 2)  // half of them start a handshake and stall
    [[maybe_unused]] auto n = ::send(flood[i], hello.data(), 10, MSG_NOSIGNAL);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(s.engine.Connections(), 8u) << "the ceiling holds";
  // A real client waits in the backlog while the flood is cut off, batch by batch.
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(TlsClient(s.engine.Port()).Get("after"), "get:after");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  for (int fd : flood) ::close(fd);
}

TEST(TlsFrontDoor, KeepAliveAndAReloadUnderAnOpenConnection) {
  ServerOptions opt;
  auto tls = ServerTls("a");
  TlsServer s(opt, tls);
  TlsClient before(s.engine.Port());
  EXPECT_EQ(before.PeerName(), "a");
  for (const char* q : {"1", "2", "3"}) EXPECT_EQ(before.Get(q), std::string("get:") + q);

  // A reload that fails (the key of another certificate) keeps what is served.
  std::filesystem::copy_file(TestPki().Path("b.key"), TestPki().Path("a.key"),
                             std::filesystem::copy_options::overwrite_existing);
  EXPECT_NE(tls->Reload().find("does not match"), std::string::npos);
  EXPECT_EQ(TlsClient(s.engine.Port()).PeerName(), "a");
  std::filesystem::copy_file(TestPki().Path("b.pem"), TestPki().Path("a.pem"),
                             std::filesystem::copy_options::overwrite_existing);
  EXPECT_EQ(tls->Reload(), "");
  EXPECT_EQ(TlsClient(s.engine.Port()).PeerName(), "b");
  EXPECT_EQ(before.Get("still"), "get:still") << "the open connection keeps its session";
}

}  // namespace
