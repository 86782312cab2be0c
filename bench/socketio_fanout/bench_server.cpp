// The fan-out benchmark's server on velmora's socket_io library, driven like the Node.js
// reference (bench/node/reference_server.js): prints "listening on PORT"; a line
// "broadcast RATE COUNT SIZE" on stdin broadcasts COUNT "tick" events at RATE per second to
// the root namespace, each {"seq":N,"t":<ms since epoch>,"pad":"<SIZE bytes>"}.
#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "socket_io/listener.h"
#include "socket_io/server.h"

int main(int argc, char** argv) {
  unsigned short port = argc > 1 ? static_cast<unsigned short>(std::atoi(argv[1])) : 0;
  boost::asio::io_context ioc;
  auto guard = boost::asio::make_work_guard(ioc);
  socket_io::ServerOptions options;  // velmora's defaults: 20 s / 60 s heartbeats
  // The benchmark opens all its clients at once from one address, before any signs in.
  options.engine.max_pending = 0;
  options.engine.max_pending_per_address = 0;
  options.engine.ping_interval = std::chrono::seconds(20);
  options.engine.ping_timeout = std::chrono::seconds(60);
  options.engine.broadcast_max_wait = socket_io::kVelmoraBroadcastMaxWait;
  if (const char* v = std::getenv("VELMORA_SIO_BROADCAST_MAX_WAIT_MS"))
    options.engine.broadcast_max_wait = std::chrono::milliseconds(std::atol(v));
  if (const char* v = std::getenv("VELMORA_SIO_BROADCAST_REST_FACTOR"))
    options.engine.broadcast_rest_factor = static_cast<unsigned>(std::atol(v));
  socket_io::Server server(ioc.get_executor(), options);
  server.Of("/");
  auto listener = std::make_shared<socket_io::Listener>(ioc, std::vector<http_server::Mount>{server.MakeMount()});
  port = listener->Listen("127.0.0.1", port);
  listener->Run();
  std::vector<std::thread> threads;
  // 2 I/O threads unless VELMORA_SIO_BENCH_THREADS says otherwise.
  int io_threads = 2;
  if (const char* v = std::getenv("VELMORA_SIO_BENCH_THREADS")) io_threads = std::max(1, std::atoi(v));
  for (int i = 0; i < io_threads; ++i) threads.emplace_back([&ioc] { ioc.run(); });
  std::printf("listening on %u\n", static_cast<unsigned>(port));
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    long rate = 0, count = 0, size = 0;
    if (!(in >> cmd >> rate >> count >> size) || cmd != "broadcast" || rate <= 0) continue;
    const std::string pad(static_cast<std::size_t>(size), 'x');
    auto start = std::chrono::steady_clock::now();
    for (long seq = 0; seq < count; ++seq) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(seq * 1000000 / rate));
      long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
      server.Of("/").Broadcast("tick", "{\"seq\":" + std::to_string(seq) + ",\"t\":" + std::to_string(now) +
                                           ",\"pad\":\"" + pad + "\"}");
    }
    std::printf("broadcast done\n");
    std::fflush(stdout);
  }
  guard.reset();
  ioc.stop();
  for (auto& t : threads) t.join();
  return 0;
}
