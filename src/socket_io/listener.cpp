#include "socket_io/listener.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <optional>

namespace socket_io {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr std::size_t kBodyLimit = 16u << 20;

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& socket, std::shared_ptr<Listener> listener)
      : stream_(std::move(socket)), listener_(std::move(listener)) {}

  void Start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->DoRead(); });
  }

 private:
  void DoRead() {
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    stream_.expires_after(std::chrono::seconds(120));
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec) return Shutdown();
    auto req = parser_->release();
    const auto* mount = listener_->Match(req.target());
    if (!mount) {
      http_server::HttpResponse res{http::status::not_found, req.version()};
      res.set(http::field::content_type, "text/plain");
      res.body() = "404 page not found";
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      return DoWrite(std::move(res));
    }
    if (beast::websocket::is_upgrade(req)) {
      stream_.expires_never();
      return mount->on_upgrade(std::move(stream_), std::move(req));
    }
    stream_.expires_never();  // a held long-poll may take as long as a ping interval
    mount->on_request(std::move(req), [self = shared_from_this()](http_server::HttpResponse&& res) {
      net::post(self->stream_.get_executor(),
                [self, res = std::move(res)]() mutable { self->DoWrite(std::move(res)); });
    });
  }

  void DoWrite(http_server::HttpResponse&& res) {
    auto msg = std::make_shared<http_server::HttpResponse>(std::move(res));
    stream_.expires_after(std::chrono::seconds(30));
    http::async_write(stream_, *msg, [self = shared_from_this(), msg](beast::error_code ec, std::size_t) {
      if (ec || !msg->keep_alive()) return self->Shutdown();
      self->DoRead();
    });
  }

  void Shutdown() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  std::shared_ptr<Listener> listener_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace

Listener::Listener(net::io_context& ioc, std::vector<http_server::Mount> mounts)
    : ioc_(ioc), acceptor_(net::make_strand(ioc)), mounts_(std::move(mounts)) {}

unsigned short Listener::Listen(const std::string& address, unsigned short port) {
  tcp::endpoint ep{net::ip::make_address(address), port};
  acceptor_.open(ep.protocol());
  acceptor_.set_option(net::socket_base::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen(net::socket_base::max_listen_connections);
  return acceptor_.local_endpoint().port();
}

void Listener::Run() { DoAccept(); }

const http_server::Mount* Listener::Match(std::string_view target) const {
  for (const auto& m : mounts_)
    if (target.substr(0, m.prefix.size()) == m.prefix) return &m;
  return nullptr;
}

void Listener::DoAccept() {
  acceptor_.async_accept(net::make_strand(ioc_), [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    if (!ec) std::make_shared<HttpSession>(std::move(socket), self)->Start();
    if (self->acceptor_.is_open()) self->DoAccept();
  });
}

}  // namespace socket_io
