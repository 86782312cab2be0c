// The accept loop of a listener, with the two limits that keep a flood of clients from
// taking the process down:
//
// - A ceiling on the connections served at once, below the descriptor limit so that the
//   database, Redis, the AMI link, log files and the scripts' pipes always find a
//   descriptor. A connection counts from its accept until its ticket is dropped (by the HTTP
//   session, or by whatever took its socket over, such as a WebSocket). At the ceiling the
//   loop stops accepting: new clients wait in the kernel's backlog until a place frees.
// - A pause instead of a spin when accept() fails for want of descriptors or memory: the
//   loop retries every kAcceptRetry rather than at once (which would burn a core on failing
//   calls while the clients it cannot take time out).
//
// Each episode (ceiling reached, accept failing) is logged once, when it starts.
// Threads: accepts complete on the loop's strand; tickets may be dropped on any thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "http_server/mount.h"

namespace http_server {

inline constexpr std::chrono::milliseconds kAcceptRetry{100};

// The ceiling for a process whose descriptor limit (RLIMIT_NOFILE, soft) is `fd_limit`:
// an eighth of it, and at least 32, is kept for everything that is not a client.
std::size_t MaxConnectionsFor(std::size_t fd_limit);
// The same for this process's current limit.
std::size_t DefaultMaxConnections();

class AcceptLoop : public std::enable_shared_from_this<AcceptLoop> {
 public:
  // Called on the loop's strand for every accepted connection (the socket has a strand of
  // its own, unless the io_context has a single thread); it must not block.
  using Handler = std::function<void(boost::asio::ip::tcp::socket&&, ConnectionTicket)>;

  AcceptLoop(boost::asio::io_context& ioc, std::size_t max_connections, Handler handler);

  // Opened, bound and listening before Start.
  boost::asio::ip::tcp::acceptor& Acceptor() { return acceptor_; }
  void Start();
  // For an io_context that exactly one thread runs: connections need no strand of their
  // own, and go without its locking and executor indirection on every operation. Before Start.
  void SingleThreaded() { strands_ = false; }
  // Stops accepting (any thread); tickets already handed out stay valid.
  void Stop();
  std::size_t Active();
  std::size_t MaxConnections() const { return max_; }

 private:
  struct Slot;
  void DoAccept();
  void OnAccept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);
  void Release();
  bool strands_ = true;
  std::string Where();

  boost::asio::io_context& ioc_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  const std::size_t max_;
  Handler handler_;

  // Strand only.
  bool failing_ = false;  // accept() fails for want of resources; retried on a timer
  std::size_t failures_ = 0;

  std::mutex mu_;          // guards the counters below: tickets drop on any thread
  std::size_t active_ = 0;
  bool paused_ = false;    // at the ceiling: no accept outstanding
  bool limit_logged_ = false;
  bool stopped_ = false;
};

}  // namespace http_server
