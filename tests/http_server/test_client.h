// A small blocking HTTP client over real loopback sockets, and gunzip, for the server
// tests. Every read has a deadline so a wrong server fails the test instead of hanging it.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <zlib.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <map>
#include <string>

namespace testing_http {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Response = http::response<http::string_body>;

class Client {
 public:
  explicit Client(unsigned short port) : stream_(ioc_) {
    stream_.expires_after(std::chrono::seconds(10));
    stream_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  }

  Response Send(http::verb method, const std::string& target, const std::map<std::string, std::string>& headers = {},
                const std::string& body = "") {
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1");
    for (const auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    req.prepare_payload();
    stream_.expires_after(std::chrono::seconds(10));
    http::write(stream_, req);
    return Read(method == http::verb::head);
  }

  Response Read(bool head = false) {
    http::response_parser<http::string_body> parser;
    parser.skip(head);
    parser.body_limit(16 << 20);
    stream_.expires_after(std::chrono::seconds(10));
    http::read(stream_, buffer_, parser);
    return parser.release();
  }

  void WriteRaw(const std::string& bytes) { net::write(stream_.socket(), net::buffer(bytes)); }

  // Waits (at most `limit`) for the server to close; true when it did. Polls the descriptor
  // itself: synchronous stream reads keep no deadline.
  bool ClosedWithin(std::chrono::milliseconds limit) {
    const int fd = stream_.socket().native_handle();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char c[512];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) return false;
      if (::recv(fd, c, sizeof c, 0) <= 0) return true;
    }
  }

  beast::tcp_stream& Stream() { return stream_; }

 private:
  net::io_context ioc_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
};

inline Response Fetch(unsigned short port, http::verb method, const std::string& target,
                      const std::map<std::string, std::string>& headers = {}, const std::string& body = "") {
  Client c(port);
  return c.Send(method, target, headers, body);
}

inline std::string Gunzip(const std::string& in) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return "<inflateInit2 failed>";
  std::string out;
  char buf[16384];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<not gzip>";
}

}  // namespace testing_http
