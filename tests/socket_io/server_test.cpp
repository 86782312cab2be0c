// The Socket.IO server in-process on its own listener, with Beast WebSocket clients:
// broadcasts from several threads, a stalled client dropped by its bounded queue while a
// reading one gets every packet, when broadcasts are held back and gathered, and
// acknowledgements requested by the server, and a seeded model of the fan-out: random
// broadcasts and direct sends from several threads, each client getting every one of them
// once and in the order each thread made them.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "socket_io/listener.h"
#include "socket_io/server.h"

namespace socket_io {
namespace {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

// Runs a Server and its Listener on an io_context with two threads, and talks to them from the
// test thread over real sockets. Start must come first, as it sets the port that Join connects to.
// Join completes the WebSocket, Engine.IO and Socket.IO handshakes, after which tests exchange raw
// packet text. Clients use an io_context of their own and blocking calls, so a client that does
// not read stalls without holding up the server's threads. TearDown stops the server's context and
// joins its threads before any member is destroyed.
class ServerTest : public ::testing::Test {
 protected:
  void Start(ServerOptions options) {
    server_ = std::make_unique<Server>(ioc_.get_executor(), options);
    // Handlers are registered before the listener opens, so the first client to connect already
    // meets them.
    Setup(server_->Of("/"));
    listener_ = std::make_shared<Listener>(ioc_, std::vector<http_server::Mount>{server_->MakeMount()});
    // Port 0 lets the system pick a free one, and Listen returns the port chosen; test processes
    // side by side do not collide.
    port_ = listener_->Listen("127.0.0.1", 0);
    listener_->Run();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  virtual void Setup(Namespace&) {}

  void TearDown() override {
    guard_.reset();
    ioc_.stop();
    // Destroying a std::thread that is still joinable ends the process, and the handlers use
    // members that go away after this.
    for (auto& t : threads_) t.join();
  }

  // A WebSocket client that has joined "/".
  std::unique_ptr<websocket::stream<tcp::socket>> Join(net::io_context& ioc) {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(ioc);
    tcp::resolver resolver(ioc);
    net::connect(ws->next_layer(), resolver.resolve("127.0.0.1", std::to_string(port_)));
    ws->handshake("127.0.0.1", "/socket.io/?EIO=4&transport=websocket");
    // 0 lifts Beast's limit on the size of an incoming message.
    ws->read_message_max(0);
    // The server speaks first with the Engine.IO open packet, type 0. The "40" sent next is an
    // Engine.IO message (4) holding a Socket.IO connect (0) for "/", and the reply starts with the
    // same two digits.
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

  // Polls every 5 ms and returns false once the limit has passed. The predicate runs on the
  // calling thread while the server works, so what it reads must be safe to share between threads.
  template <class F>
  static bool WaitUntil(F pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Declared first so that it is destroyed last, after the guard, server and listener that were
  // built on it.
  net::io_context ioc_;
  // Keeps run() from returning while there is no work pending.
  net::executor_work_guard<net::io_context::executor_type> guard_ = net::make_work_guard(ioc_);
  std::unique_ptr<Server> server_;
  std::shared_ptr<Listener> listener_;
  unsigned short port_ = 0;
  std::vector<std::thread> threads_;
};

TEST_F(ServerTest, StalledClientIsDroppedWhileReaderGetsEveryBroadcast) {
  ServerOptions o;
  // Four payloads of 64 KiB already fill this, so a client that stops reading soon exceeds it once
  // the socket buffers are full. All 400 broadcasts together come to about 25 MiB.
  o.engine.max_queued_bytes = 256 * 1024;
  Start(o);
  net::io_context client_ioc;
  auto reader = Join(client_ioc);
  auto stalled = Join(client_ioc);
  // Both clients must count as joined before the first broadcast, or the reader could miss some
  // and wait for them forever.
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
  // Broadcast takes JSON text, hence the quotes around the string.
  const std::string payload = "\"" + std::string(64 * 1024, 'x') + "\"";
  // The senders pace themselves on the reader, so only the stalled client falls behind.
  std::atomic<int> sent{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        // Holds a sender back while more than two broadcasts are unread by the reader, for at most
        // the 10 seconds of WaitUntil.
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

TEST_F(ServerTest, PacedBroadcastsFromManyThreadsArriveWholeAndInOrder) {
  ServerOptions o;
  o.engine.broadcast_max_wait = std::chrono::milliseconds(50);
  Start(o);
  net::io_context client_ioc;
  auto a = Join(client_ioc);
  auto b = Join(client_ioc);
  ASSERT_TRUE(WaitUntil([&] { return server_->Of("/").Size() == 2; }));

  constexpr int kThreads = 3;
  constexpr int kPerThread = 300;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        server_->Of("/").Broadcast("tick", "[" + std::to_string(t) + "," + std::to_string(i) + "]");
        if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // bursts and pauses
      }
    });
  for (auto* ws : {a.get(), b.get()}) {
    std::vector<int> next(kThreads, 0);
    for (int n = 0; n < kThreads * kPerThread; ++n) {
      auto m = Read(*ws);
      Json args = Json::parse(m.substr(2));
      ASSERT_EQ(args[0], "tick") << m;
      int t = args[1][0], i = args[1][1];
      ASSERT_EQ(i, next[t]) << "thread " << t << " out of order";
      ++next[t];
    }
  }
  for (auto& s : senders) s.join();
}

// A fan-out pass that took any time at all makes the writer rest for the whole maximum
// wait here, so what is held and what goes out at once shows in the arrival times.
class GatherTest : public ServerTest {
 protected:
  void Setup(Namespace& root) override {
    root.OnConnect([this](const SocketPtr& s) { joined_.set_value(s); });
  }
  std::promise<SocketPtr> joined_;
};

TEST_F(GatherTest, AQuietServerWritesAtOnceABusyOneGathersAndADirectSendTakesTheHeldAlong) {
  using std::chrono::milliseconds;
  using Clock = std::chrono::steady_clock;
  ServerOptions o;
  o.engine.broadcast_max_wait = milliseconds(1500);
  o.engine.broadcast_rest_factor = 100000000;
  Start(o);
  net::io_context client_ioc;
  auto ws = Join(client_ioc);
  auto joined = joined_.get_future();
  ASSERT_EQ(joined.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  SocketPtr socket = joined.get();
  auto& root = server_->Of("/");
  ASSERT_TRUE(WaitUntil([&] { return root.Size() == 1; }));
  auto since = [](Clock::time_point t) { return std::chrono::duration_cast<milliseconds>(Clock::now() - t); };

  auto t = Clock::now();
  root.Broadcast("tick", "1");
  EXPECT_EQ(Read(*ws), "42[\"tick\",1]");
  EXPECT_LT(since(t), milliseconds(1000)) << "the first broadcast of a quiet server waited";

  t = Clock::now();
  root.Broadcast("tick", "2");
  root.Broadcast("tick", "3");
  EXPECT_EQ(Read(*ws), "42[\"tick\",2]");
  EXPECT_GE(since(t), milliseconds(1000)) << "a broadcast during the writer's rest went out at once";
  EXPECT_EQ(Read(*ws), "42[\"tick\",3]");

  t = Clock::now();
  root.Broadcast("tick", "4");
  socket->Emit("direct", Json::array({5}));
  EXPECT_EQ(Read(*ws), "42[\"tick\",4]");
  EXPECT_EQ(Read(*ws), "42[\"direct\",5]");
  EXPECT_LT(since(t), milliseconds(1000)) << "a direct send waited for the fan-out";
}

TEST_F(ServerTest, AnswersPingsAndClosesOnAProtocolViolation) {
  Start(ServerOptions{});
  net::io_context client_ioc;
  auto ws = Join(client_ioc);
  std::string pong;
  // Beast calls this from within a read on the stream, so pong is filled in during the read below,
  // which must come before the check.
  ws->control_callback([&](websocket::frame_type kind, boost::beast::string_view payload) {
    if (kind == websocket::frame_type::pong) pong = std::string(payload);
  });
  ws->ping("are you there");
  // The pong arrives ahead of the next message, which the server sends on request.
  ws->write(net::buffer(std::string("2")));  // an Engine.IO ping from a client is a violation
  boost::beast::flat_buffer buf;
  boost::system::error_code ec;
  ws->read(buf, ec);
  EXPECT_EQ(pong, "are you there");
  EXPECT_TRUE(ec) << "the session stays open after a client heartbeat";

  // An unmasked frame on a fresh connection: close code 1002, then the connection ends.
  tcp::socket raw(client_ioc);
  raw.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_));
  const std::string upgrade =
      "GET /socket.io/?EIO=4&transport=websocket HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  net::write(raw, net::buffer(upgrade));
  std::string got;
  char chunk[4096];
  while (got.find("\r\n\r\n") == std::string::npos) got.append(chunk, raw.read_some(net::buffer(chunk)));
  ASSERT_EQ(got.rfind("HTTP/1.1 101", 0), 0u) << got;
  // Drops the HTTP response but keeps what followed it, since the open packet may arrive in the
  // same read.
  got.erase(0, got.find("\r\n\r\n") + 4);
  // 0x81 is a final text frame; 0x02 is length 2 with the mask bit clear. WebSocket requires
  // clients to mask their frames, so the server has to refuse this one. Beast's client masks by
  // itself, hence the raw socket.
  net::write(raw, net::buffer(std::string("\x81\x02" "40", 4)));
  for (;;) {
    std::size_t n = raw.read_some(net::buffer(chunk), ec);
    if (ec) break;
    got.append(chunk, n);
  }
  // eof means an orderly end of the connection; a reset would give another error and could lose
  // the close frame.
  EXPECT_EQ(ec, net::error::eof);
  // The open packet, then the close frame.
  ASSERT_GE(got.size(), 4u);
  // 0x88 is a close frame and 0x02 its length; 0x03ea is 3 * 256 + 234 = 1002, protocol error.
  EXPECT_EQ(got.substr(got.size() - 4), std::string("\x88\x02\x03\xea", 4));
}

// Emits "ask" to a client as soon as it joins and hands the acknowledgement from the server's
// thread to the test thread through a promise. A promise takes one value, so a test should have a
// single client answer.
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
  // After 4 (message) and 2 (event) comes the acknowledgement id 0. The client answers with 3
  // (ack) and the same id, which is how the server finds the callback.
  ASSERT_EQ(ask, "420[\"ask\",\"q\"]");
  ws->write(net::buffer(std::string("430[\"yes\",2]")));
  auto future = answer_.get_future();
  // The time limit turns a missing acknowledgement into a failure instead of a hang in get().
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(future.get(), Json::array({"yes", 2}));
}

// Random scripts of broadcasts and direct sends from several threads, at random sizes and
// pauses, to clients that read at once, slowly (their sockets fill, so writes wait for
// them) or in bursts; under the gathering settings, a zero maximum wait among them. Every
// client must get, from each thread, exactly the broadcasts and the direct sends to it, in
// the order that thread made them. VELMORA_TEST_SEED replays one seed.
class FanoutModelTest : public ServerTest {
 protected:
  void Setup(Namespace& root) override {
    root.OnConnect([this](const SocketPtr& s) {
      std::lock_guard lock(mu_);
      joined_.push_back(s);
    });
  }
  std::mutex mu_;
  std::vector<SocketPtr> joined_;
};

TEST_F(FanoutModelTest, EveryClientGetsEachThreadsSendsOnceAndInOrder) {
  const char* fixed = std::getenv("VELMORA_TEST_SEED");
  const unsigned seed = fixed ? static_cast<unsigned>(std::strtoul(fixed, nullptr, 10)) : std::random_device{}();
  SCOPED_TRACE("VELMORA_TEST_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

  ServerOptions o;
  const int waits[] = {0, 2, 10, 25};
  o.engine.broadcast_max_wait = std::chrono::milliseconds(waits[pick(0, 3)]);
  o.engine.broadcast_rest_factor = static_cast<unsigned>(pick(1, 20));
  o.engine.max_queued_bytes = 256u << 20;
  o.engine.max_queued_packets = 1u << 20;
  Start(o);
  constexpr int kClients = 6;
  constexpr int kThreads = 3;
  net::io_context client_ioc;
  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> clients;
  std::vector<SocketPtr> sockets;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(Join(client_ioc));
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard lock(mu_);
      return joined_.size() == clients.size();
    }));
    std::lock_guard lock(mu_);
    sockets.push_back(joined_.back());
    // A lost message fails the read instead of hanging the test.
    timeval tv{20, 0};
    ::setsockopt(clients.back()->next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ASSERT_TRUE(WaitUntil([&] { return server_->Of("/").Size() == kClients; }));

  // The script: per thread, operations numbered 0..n-1; target -1 is a broadcast.
  struct Op {
    int target;
    int size;
    int pause_us;
  };
  std::vector<std::vector<Op>> script(kThreads);
  // expected[c][t]: the numbers of thread t's operations client c must get, in order.
  std::vector<std::vector<std::vector<int>>> expected(kClients, std::vector<std::vector<int>>(kThreads));
  for (int t = 0; t < kThreads; ++t) {
    const int n = pick(150, 400);
    for (int i = 0; i < n; ++i) {
      Op op{pick(0, 3) == 0 ? pick(0, kClients - 1) : -1, pick(0, 9) == 0 ? pick(8000, 60000) : pick(0, 300),
            pick(0, 4) == 0 ? pick(0, 3000) : 0};
      for (int c = 0; c < kClients; ++c)
        if (op.target < 0 || op.target == c) expected[c][t].push_back(i);
      script[t].push_back(op);
    }
  }
  // How each client reads: 0 at once, 1 slowly, 2 in bursts with long pauses.
  std::vector<int> style(kClients);
  for (auto& s : style) s = pick(0, 2);
  std::vector<unsigned> reader_seeds(kClients);
  for (auto& s : reader_seeds) s = static_cast<unsigned>(rng());

  std::vector<std::string> failures(kClients);
  std::vector<std::thread> readers;
  for (int c = 0; c < kClients; ++c)
    readers.emplace_back([&, c] {
      std::mt19937 r(reader_seeds[c]);
      std::vector<std::size_t> next(kThreads, 0);
      std::size_t left = 0;
      for (const auto& e : expected[c]) left += e.size();
      try {
        for (std::size_t n = 0; left > 0; ++n) {
          if (style[c] == 1 && n % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(r() % 2000));
          if (style[c] == 2 && n % 200 == 199) std::this_thread::sleep_for(std::chrono::milliseconds(r() % 150));
          auto m = Read(*clients[c]);
          Json args = Json::parse(m.substr(2));
          const std::string kind = args[0];
          const int t = args[1][0], i = args[1][1], size = args[1][2];
          const auto& mine = expected[c][t];
          if (next[t] >= mine.size() || mine[next[t]] != i) {
            failures[c] = "client " + std::to_string(c) + " got " + kind + " " + std::to_string(t) + "/" +
                          std::to_string(i) + ", expected " +
                          (next[t] < mine.size() ? std::to_string(t) + "/" + std::to_string(mine[next[t]]) : "nothing");
            return;
          }
          const bool direct = script[t][i].target >= 0;
          if (kind != (direct ? "d" : "b") || static_cast<int>(args[1][3].get_ref<const std::string&>().size()) != size) {
            failures[c] = "client " + std::to_string(c) + ": " + kind + " " + std::to_string(t) + "/" +
                          std::to_string(i) + " arrived altered";
            return;
          }
          ++next[t];
          --left;
        }
      } catch (const std::exception& e) {
        failures[c] = "client " + std::to_string(c) + ": " + e.what() + " with " + std::to_string(left) + " to come";
      }
    });
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < static_cast<int>(script[t].size()); ++i) {
        const Op& op = script[t][i];
        Json args = Json::array({t, i, op.size, std::string(static_cast<std::size_t>(op.size), 'p')});
        if (op.target < 0) {
          server_->Of("/").Broadcast("b", args.dump());
        } else {
          sockets[op.target]->Emit("d", Json::array({std::move(args)}));
        }
        if (op.pause_us) std::this_thread::sleep_for(std::chrono::microseconds(op.pause_us));
      }
    });
  for (auto& s : senders) s.join();
  for (auto& r : readers) r.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(server_->Of("/").Size(), static_cast<std::size_t>(kClients)) << "a client was dropped";
}

}  // namespace
}  // namespace socket_io
