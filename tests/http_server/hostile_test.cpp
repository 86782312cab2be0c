// The engine against clients that mean harm: request framings it cannot trust, more
// connections than it may serve, and a process out of descriptors.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "http_server/accept_loop.h"
#include "http_server/engine.h"
#include "test_client.h"

namespace {

using namespace testing_http;
using http_server::Context;
using http_server::Engine;
using http_server::ServerOptions;

void AddRoutes(Engine& engine) {
  auto& r = engine.NewGroup("/r");
  r.GET("/get", [](Context& c) { c.Write(200, "text/plain", "get:" + c.Query("q")); });
  r.POST("/post", [](Context& c) { c.Write(200, "text/plain", "body:" + c.Body()); });
}

// Everything the server sends until it closes (or `limit` passes: "<still open>" is
// appended). Polls the descriptor itself, since synchronous stream reads keep no deadline.
std::string ReadUntilClosed(Client& client, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const int fd = client.Stream().socket().native_handle();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string out;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) return out + "<still open>";
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

TEST(Hostile, TransferEncodingOtherThanChunkedIsRefused) {
  Engine engine;
  AddRoutes(engine);
  ASSERT_FALSE(engine.Listen("127.0.0.1:0"));
  engine.Start();
  // After each header comes what a lenient server would read as a second request.
  const std::string smuggled = "GET /r/get?q=smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string te_lines;
    unsigned version;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"Transfer-Encoding: chunked\r\n", 11, true},
      {"Transfer-Encoding:  Chunked \r\n", 11, true},
      {"Transfer-Encoding: gzip\r\n", 11, false},
      {"Transfer-Encoding: xchunked\r\n", 11, false},
      {"Transfer-Encoding: chunked, gzip\r\n", 11, false},
      {"Transfer-Encoding: gzip, chunked\r\n", 11, false},
      {"Transfer-Encoding: identity\r\n", 11, false},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 11, false},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 11, false},
      {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 11, false},
      {"Transfer-Encoding: chunked\r\n", 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.te_lines + " HTTP/1." + std::to_string(c.version % 10));
    Client client(engine.Port());
    std::string head = "POST /r/post HTTP/1." + std::to_string(c.version % 10) + "\r\nHost: x\r\n" + c.te_lines + "\r\n";
    if (c.accepted) {
      client.WriteRaw(head + "3\r\nabc\r\n0\r\n\r\n" + smuggled);
      EXPECT_EQ(client.Read().body(), "body:abc");
      EXPECT_EQ(client.Read().body(), "get:smuggled");  // a real second request here
      continue;
    }
    client.WriteRaw(head + smuggled);
    std::string got = ReadUntilClosed(client);
    EXPECT_EQ(got.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << got;
    EXPECT_EQ(got.find("smuggled"), std::string::npos) << got;
    EXPECT_EQ(got.find("<still open>"), std::string::npos) << got;
  }
}

TEST(Hostile, OversizedBodyIsRefusedFromItsLengthAlone) {
  Engine engine;
  AddRoutes(engine);
  ASSERT_FALSE(engine.Listen("127.0.0.1:0"));
  engine.Start();
  Client client(engine.Port());
  // Not one byte of the body is sent: the answer cannot wait for it.
  client.WriteRaw("POST /r/post HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n");
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(client.Read().result_int(), 413);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_TRUE(client.ClosedWithin(std::chrono::seconds(5)));
}

TEST(Hostile, ConnectionsBeyondTheCeilingWaitForAFreePlace) {
  ServerOptions opt;
  opt.max_connections = 2;
  Engine engine(opt);
  AddRoutes(engine);
  ASSERT_FALSE(engine.Listen("127.0.0.1:0"));
  engine.Start();
  auto first = std::make_unique<Client>(engine.Port());
  Client second(engine.Port());  // idle connections count too
  EXPECT_EQ(second.Send(http::verb::get, "/r/get?q=2").body(), "get:2");
  Client third(engine.Port());   // completed by the kernel, not accepted
  third.WriteRaw("GET /r/get?q=3 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(ReadUntilClosed(third, std::chrono::milliseconds(300)), "<still open>");
  EXPECT_EQ(engine.Connections(), 2u);
  first.reset();
  EXPECT_EQ(third.Read().body(), "get:3");
}

TEST(Hostile, CeilingStaysBelowTheDescriptorLimit) {
  for (std::size_t limit : {16u, 64u, 256u, 1024u, 65536u}) {
    SCOPED_TRACE(limit);
    std::size_t max = http_server::MaxConnectionsFor(limit);
    EXPECT_GE(max, 1u);
    EXPECT_LE(max + std::min<std::size_t>(32, limit / 2), limit);
  }
  EXPECT_EQ(http_server::MaxConnectionsFor(1024), 896u);
}

// A child process with a low descriptor limit serves HTTP, then uses up every descriptor
// it has left. Clients that connect meanwhile wait in the backlog; the child must not spin
// on failing accept() calls, and serves them once descriptors are free again.
TEST(Hostile, AcceptBacksOffWhileOutOfDescriptors) {
  int to_child[2], from_child[2], log[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(from_child), 0);
  ASSERT_EQ(pipe(log), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(to_child[1]);
    close(from_child[0]);
    close(log[0]);
    dup2(log[1], STDOUT_FILENO);
    dup2(log[1], STDERR_FILENO);
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = 64;
    setrlimit(RLIMIT_NOFILE, &rl);
    ServerOptions opt;
    opt.io_threads = 1;
    opt.worker_threads = 1;
    Engine engine(opt);
    AddRoutes(engine);
    if (engine.Listen("127.0.0.1:0")) _exit(3);
    engine.Start();
    std::vector<int> hoard;
    for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) hoard.push_back(fd);
    unsigned short port = engine.Port();
    if (write(from_child[1], &port, sizeof port) != sizeof port) _exit(4);
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    char go;
    if (read(to_child[0], &go, 1) != 1) _exit(5);
    getrusage(RUSAGE_SELF, &after);
    auto micros = [](const rusage& r) {
      return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000L + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
    };
    long used = micros(after) - micros(before);
    for (int fd : hoard) close(fd);
    if (write(from_child[1], &used, sizeof used) != sizeof used) _exit(6);
    read(to_child[0], &go, 1);  // until the parent is done
    _exit(0);
  }
  close(to_child[0]);
  close(from_child[1]);
  close(log[1]);
  unsigned short port = 0;
  ASSERT_EQ(read(from_child[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<Client>(port));
    clients.back()->WriteRaw("GET /r/get?q=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  // The window over which a spinning accept loop would burn a whole core.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ASSERT_EQ(write(to_child[1], "g", 1), 1);
  long used = -1;
  ASSERT_EQ(read(from_child[0], &used, sizeof used), static_cast<ssize_t>(sizeof used));
  EXPECT_LT(used, 100000) << "CPU microseconds while out of descriptors";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(clients[i]->Read().body(), "get:" + std::to_string(i));
  close(to_child[1]);
  std::string lines;
  char buf[4096];
  for (ssize_t n; (n = read(log[0], buf, sizeof buf)) > 0;) lines.append(buf, static_cast<std::size_t>(n));
  close(log[0]);
  close(from_child[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // One line when the episode starts, one when it ends.
  auto count = [&](std::string_view what) {
    std::size_t n = 0;
    for (auto at = lines.find(what); at != std::string::npos; at = lines.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("accept failed: Too many open files; retrying every 100 ms"), 1u) << lines;
  EXPECT_EQ(count("accepting connections again"), 1u) << lines;
}

}  // namespace
