// The Socket.IO server in-process on its own listener, with Beast WebSocket clients:
// broadcasts from several threads, a stalled client dropped by its bounded queue while a
// reading one gets every packet, and acknowledgements requested by the server.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "socket_io/listener.h"
#include "socket_io/server.h"

namespace socket_io {
namespace {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

class ServerTest : public ::testing::Test {
 protected:
  void Start(ServerOptions options) {
    server_ = std::make_unique<Server>(ioc_.get_executor(), options);
    Setup(server_->Of("/"));
    listener_ = std::make_shared<Listener>(ioc_, std::vector<http_server::Mount>{server_->MakeMount()});
    port_ = listener_->Listen("127.0.0.1", 0);
    listener_->Run();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  virtual void Setup(Namespace&) {}

  void TearDown() override {
    guard_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  // A WebSocket client that has joined "/".
  std::unique_ptr<websocket::stream<tcp::socket>> Join(net::io_context& ioc) {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(ioc);
    tcp::resolver resolver(ioc);
    net::connect(ws->next_layer(), resolver.resolve("127.0.0.1", std::to_string(port_)));
    ws->handshake("127.0.0.1", "/socket.io/?EIO=4&transport=websocket");
    ws->read_message_max(0);
    EXPECT_EQ(Read(*ws).substr(0, 1), "0");
    ws->write(net::buffer(std::string("40")));
    EXPECT_EQ(Read(*ws).substr(0, 2), "40");
    return ws;
  }

  static std::string Read(websocket::stream<tcp::socket>& ws) {
    boost::beast::flat_buffer buf;
    ws.read(buf);
    return boost::beast::buffers_to_string(buf.data());
  }

  template <class F>
  static bool WaitUntil(F pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> guard_ = net::make_work_guard(ioc_);
  std::unique_ptr<Server> server_;
  std::shared_ptr<Listener> listener_;
  unsigned short port_ = 0;
  std::vector<std::thread> threads_;
};

TEST_F(ServerTest, StalledClientIsDroppedWhileReaderGetsEveryBroadcast) {
  ServerOptions o;
  o.engine.max_queued_bytes = 256 * 1024;
  Start(o);
  net::io_context client_ioc;
  auto reader = Join(client_ioc);
  auto stalled = Join(client_ioc);
  ASSERT_TRUE(WaitUntil([&] { return server_->Of("/").Size() == 2; }));

  constexpr int kThreads = 4;
  constexpr int kPerThread = 100;
  std::atomic<int> received{0};
  std::thread read_all([&] {
    while (received < kThreads * kPerThread) {
      auto m = Read(*reader);
      if (m.rfind("42[\"tick\"", 0) == 0) ++received;
    }
  });
  const std::string payload = "\"" + std::string(64 * 1024, 'x') + "\"";
  // The senders pace themselves on the reader, so only the stalled client falls behind.
  std::atomic<int> sent{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        WaitUntil([&] { return received.load() + 2 >= sent.load(); });
        ++sent;
        server_->Of("/").Broadcast("tick", payload);
      }
    });
  for (auto& s : senders) s.join();

  EXPECT_TRUE(WaitUntil([&] { return server_->Of("/").Size() == 1; })) << "the stalled client is still joined";
  read_all.join();
  EXPECT_EQ(received.load(), kThreads * kPerThread);
}

class AckTest : public ServerTest {
 protected:
  void Setup(Namespace& root) override {
    root.OnConnect([this](const SocketPtr& s) {
      s->Emit("ask", Json::array({"q"}), [this](Json args) { answer_.set_value(args); });
    });
  }
  std::promise<Json> answer_;
};

TEST_F(AckTest, ServerRequestedAcknowledgementReachesItsCallback) {
  Start(ServerOptions{});
  net::io_context client_ioc;
  auto ws = Join(client_ioc);
  auto ask = Read(*ws);
  ASSERT_EQ(ask, "420[\"ask\",\"q\"]");
  ws->write(net::buffer(std::string("430[\"yes\",2]")));
  auto future = answer_.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(future.get(), Json::array({"yes", 2}));
}

}  // namespace
}  // namespace socket_io
