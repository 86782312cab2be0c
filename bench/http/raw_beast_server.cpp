// The raw limit for the HTTP figures: a minimal Beast server on the same machine that
// answers every request with a fixed small JSON body, with none of velmora's routing,
// authentication, worker hand-off or envelope. velmora's rates are reported against it.
// With a certificate and key it speaks TLS (the same OpenSSL settings as velmora's
// listener: TLS 1.2 and 1.3, the library's default suites, resumption on).
//
//   raw_beast_server PORT [THREADS [CERT KEY]]
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  explicit Session(tcp::socket s) : stream_(std::move(s)) {}
  Session(tcp::socket s, asio::ssl::context& ctx) : stream_(std::move(s), ctx) {}
  void Start() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      DoRead();
    } else {
      stream_.async_handshake(asio::ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (!ec) self->DoRead();
      });
    }
  }

 private:
  void DoRead() {
    req_ = {};
    http::async_read(stream_, buf_, req_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->OnRead();
    });
  }
  void OnRead() {
    res_ = {};
    res_.version(req_.version());
    res_.result(http::status::ok);
    res_.set(http::field::content_type, "application/json; charset=utf-8");
    res_.keep_alive(req_.keep_alive());
    res_.body() = R"({"code":0,"message":"OK","data":{"description":"success"}})";
    res_.prepare_payload();
    http::async_write(stream_, res_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec || !self->res_.keep_alive()) return;
      self->DoRead();
    });
  }
  Stream stream_;
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
};

void Accept(tcp::acceptor& acc, asio::ssl::context* tls) {
  acc.async_accept([&acc, tls](beast::error_code ec, tcp::socket s) {
    if (!ec && tls) std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(std::move(s), *tls)->Start();
    else if (!ec) std::make_shared<Session<beast::tcp_stream>>(std::move(s))->Start();
    Accept(acc, tls);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: raw_beast_server PORT [THREADS]\n");
    return 2;
  }
  unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : std::thread::hardware_concurrency();
  asio::io_context ioc(static_cast<int>(threads));
  tcp::acceptor acc(ioc, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::atoi(argv[1]))});
  std::unique_ptr<asio::ssl::context> tls;
  if (argc > 4) {
    tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
    tls->use_certificate_chain_file(argv[3]);
    tls->use_private_key_file(argv[4], asio::ssl::context::pem);
  }
  Accept(acc, tls.get());
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
}
