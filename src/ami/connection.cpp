/*
 * Carries one manager connection from dial to close; a closed one is not dialled again. Start,
 * Write, Resume and Close only post to the io_context, so the socket, write queue and flags are
 * touched by its handlers alone and need no lock while one thread runs it. The path is resolve,
 * connect, greeting, then a read loop whose batches go to the owner, which may pause it. The start
 * is reported once, as greeted or failed, and the end of an open connection once through
 * on_closed.
 */
#include "ami/connection.h"

#include "logging/logging.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace ami {

namespace asio = boost::asio;
using boost::system::error_code;

AmiConnection::AmiConnection(asio::io_context& io, std::size_t max_message, Callbacks callbacks)
    : io_(io),
      resolver_(io),
      socket_(io),
      deadline_(io),
      parser_(true, max_message),
      callbacks_(std::move(callbacks)),
      read_buf_(64 * 1024) {}

void AmiConnection::Start(const std::string& host, const std::string& port,
                          std::chrono::milliseconds timeout) {
  asio::post(io_, [self = shared_from_this(), host, port, timeout] {
    // One deadline covers resolving, connecting and the greeting together: of 5000 ms, a connect
    // that took 4000 leaves 1000 for the greeting. The timer holds a weak pointer so that it does
    // not keep the connection alive by itself.
    self->deadline_.expires_after(timeout);
    self->deadline_.async_wait([weak = std::weak_ptr(self)](const error_code& ec) {
      auto s = weak.lock();
      if (ec || !s) return;
      // A dial or greeting that takes too long counts like one that failed.
      if (s->state_ == State::kConnecting) {
        s->FailStart(Outcome::kConnectFailed);
      } else if (s->state_ == State::kGreeting) {
        s->FailStart(Outcome::kGreetingFailed);
      }
    });
    self->resolver_.async_resolve(
        host, port, [self](const error_code& ec, const asio::ip::tcp::resolver::results_type& r) {
          self->OnResolved(ec, r);
        });
  });
}

void AmiConnection::OnResolved(const error_code& ec,
                               const asio::ip::tcp::resolver::results_type& results) {
  // The deadline or a Close may have ended the attempt while this handler was queued; going on
  // would open the socket again.
  if (state_ != State::kConnecting) return;
  if (ec) return FailStart(Outcome::kConnectFailed);
  asio::async_connect(socket_, results,
                      [self = shared_from_this()](const error_code& ec, const asio::ip::tcp::endpoint&) {
                        self->OnConnected(ec);
                      });
}

void AmiConnection::OnConnected(const error_code& ec) {
  if (state_ != State::kConnecting) return;
  if (ec) return FailStart(Outcome::kConnectFailed);
  error_code ignored;
  // Actions are small writes, which should leave at once; a failure costs only latency, so it is
  // ignored.
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  state_ = State::kGreeting;
  DoRead();
}

void AmiConnection::FailStart(Outcome outcome) {
  // Set before Shutdown so that the handlers it aborts find kClosed and do nothing.
  state_ = State::kClosed;
  Shutdown();
  if (!started_reported_) {
    started_reported_ = true;
    // Reported by posting so that the owner never runs inside our handler.
    asio::post(io_, [self = shared_from_this(), outcome] { self->callbacks_.on_start(outcome, ""); });
  }
}

void AmiConnection::DoRead() {
  // Only one read may be outstanding, because they all fill read_buf_.
  if (reading_ || paused_ || state_ == State::kClosed) return;
  reading_ = true;
  socket_.async_read_some(asio::buffer(read_buf_),
                          [self = shared_from_this()](const error_code& ec, std::size_t n) {
                            self->OnRead(ec, n);
                          });
}

void AmiConnection::OnRead(const error_code& ec, std::size_t n) {
  reading_ = false;
  if (state_ == State::kClosed) return;
  if (ec) {
    if (state_ == State::kGreeting) return FailStart(Outcome::kGreetingFailed);
    return Close();
  }
  // The batch is handed away whole; sized like the last one, it rarely has to grow.
  std::vector<Message> messages;
  messages.reserve(parser_.LastCount());
  // What Feed put into messages before failing is still delivered below; the failure is acted on
  // after that.
  bool ok = parser_.Feed(std::string_view(read_buf_.data(), n), messages);
  std::size_t first = 0;
  if (state_ == State::kGreeting && !messages.empty()) {
    // The greeting always comes first: the parser was told to expect it.
    deadline_.cancel();
    state_ = State::kOpen;
    started_reported_ = true;
    callbacks_.on_start(Outcome::kGreeted, messages.front().greeting);
    first = 1;
  }
  // The greeting can share a read with later messages: three parsed messages give first = 1 and
  // two are passed on, while a greeting alone gives 1 > 1 and no empty batch.
  if (state_ == State::kOpen && messages.size() > first) {
    messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(first));
    // Once paused, the DoRead at the end does nothing, and unread bytes hold Asterisk back through
    // TCP flow control until Resume.
    if (!callbacks_.on_messages(std::move(messages))) paused_ = true;
  }
  if (!ok) {
    // The peer broke the size cap: nothing more from it can be trusted. Said here, or all
    // the log would show is the disconnect that follows.
    logging::NewLogger().Error("ami: dropped " + parser_.Failure() + " and closed the connection");
    if (state_ == State::kGreeting) return FailStart(Outcome::kGreetingFailed);
    return Close();
  }
  DoRead();
}

void AmiConnection::Resume() {
  asio::post(io_, [self = shared_from_this()] {
    self->paused_ = false;
    if (self->state_ == State::kOpen) self->DoRead();
  });
}

void AmiConnection::Write(std::string bytes) {
  asio::post(io_, [self = shared_from_this(), bytes = std::move(bytes)]() mutable {
    if (self->state_ != State::kOpen) return;
    self->write_queue_.push_back(std::move(bytes));
    // A size of 1 means no write is in flight. Otherwise OnWrite starts the next one, since
    // overlapping async_write calls could mix their bytes.
    if (self->write_queue_.size() == 1) self->DoWrite();
  });
}

void AmiConnection::DoWrite() {
  asio::async_write(socket_, asio::buffer(write_queue_.front()),
                    [self = shared_from_this()](const error_code& ec, std::size_t) { self->OnWrite(ec); });
}

void AmiConnection::OnWrite(const error_code& ec) {
  // Shutdown has emptied the queue by then, so pop_front would have nothing to remove.
  if (state_ == State::kClosed) return;
  if (ec) return Close();
  write_queue_.pop_front();
  if (!write_queue_.empty()) DoWrite();
}

// Before the greeting this counts as a failed start and reaches the owner through on_start, not
// on_closed. Repeated calls report nothing more.
void AmiConnection::Close() {
  asio::post(io_, [self = shared_from_this()] {
    if (self->state_ == State::kConnecting || self->state_ == State::kGreeting) {
      return self->FailStart(self->state_ == State::kConnecting ? Outcome::kConnectFailed
                                                                : Outcome::kGreetingFailed);
    }
    bool was_open = self->state_ == State::kOpen;
    self->state_ = State::kClosed;
    self->Shutdown();
    if (was_open && !self->closed_reported_) {
      self->closed_reported_ = true;
      self->callbacks_.on_closed();
    }
  });
}

// Cancelling and closing make the outstanding handlers complete with an error and release their
// hold on the object. Socket errors are ignored because it may never have connected.
void AmiConnection::Shutdown() {
  error_code ignored;
  deadline_.cancel();
  resolver_.cancel();
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  write_queue_.clear();
}

}  // namespace ami
