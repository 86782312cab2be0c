// One TCP session with Asterisk's manager interface.
//
// States: kConnecting (TCP dial, bounded by the connect time-out) -> kGreeting (waiting for
// the greeting line, same bound) -> kOpen (messages flow both ways) -> kClosed. Whoever owns
// the session decides about login and keep-alive; the session only moves bytes.
//
// Every socket operation runs on the io_context's one thread; the public methods may be
// called from any thread and post their work there. Incoming bytes go through a Parser,
// and complete messages are handed out in batches. The owner can refuse a batch's
// successor by returning false (its queue is full): reading then pauses until Resume(),
// so a slow consumer bounds memory instead of letting it grow.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ami/parser.h"

namespace ami {

class AmiConnection : public std::enable_shared_from_this<AmiConnection> {
 public:
  enum class State { kConnecting, kGreeting, kOpen, kClosed };
  enum class Outcome { kGreeted, kConnectFailed, kGreetingFailed };

  struct Callbacks {
    // Once: the dial and greeting are over (on success with the greeting line).
    std::function<void(Outcome, const std::string& greeting)> on_start;
    // For every batch of messages after the greeting; false pauses reading.
    std::function<bool(std::vector<Message>&&)> on_messages;
    // Once, when a session that was greeted ends (read/write failure, Close, junk).
    std::function<void()> on_closed;
  };

  AmiConnection(boost::asio::io_context& io, std::size_t max_message, Callbacks callbacks);

  // Sets on_messages and on_closed; call before Start.
  void SetHandlers(std::function<bool(std::vector<Message>&&)> on_messages, std::function<void()> on_closed) {
    callbacks_.on_messages = std::move(on_messages);
    callbacks_.on_closed = std::move(on_closed);
  }
  void Start(const std::string& host, const std::string& port, std::chrono::milliseconds timeout);
  // Queues raw bytes for writing, in order; one write in flight.
  void Write(std::string bytes);
  void Close();
  void Resume();
  State GetState() const { return state_.load(); }

 private:
  void OnResolved(const boost::system::error_code& ec,
                  const boost::asio::ip::tcp::resolver::results_type& results);
  void OnConnected(const boost::system::error_code& ec);
  void DoRead();
  void OnRead(const boost::system::error_code& ec, std::size_t n);
  void DoWrite();
  void OnWrite(const boost::system::error_code& ec);
  void FailStart(Outcome outcome);
  void Shutdown();

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::resolver resolver_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer deadline_;
  Parser parser_;
  Callbacks callbacks_;
  std::atomic<State> state_{State::kConnecting};
  bool started_reported_ = false;
  bool closed_reported_ = false;
  bool reading_ = false;
  bool paused_ = false;
  std::vector<char> read_buf_;
  std::deque<std::string> write_queue_;
};

}  // namespace ami
