/*
 * Accepts client sockets one after another and passes each to the handler with a ticket whose
 * destruction gives its place back. After an accept, OnAccept starts the next one itself, leaves
 * that to the retry timer when resources are short, or leaves it to Release when the ceiling is
 * reached. The acceptor and timer are driven on the strand, while the mutex guards the counters
 * that tickets change from other threads. The loop must be owned by a shared_ptr, because its
 * pending operations keep it alive through shared_from_this.
 */
#include "http_server/accept_loop.h"

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>

#include "logging/logging.h"

namespace http_server {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Errors that belong to the one connection being accepted (it was reset in the backlog,
// or the network failed under it): the next accept may well succeed at once.
bool ConnectionError(const boost::system::error_code& ec) {
  // Numbers are compared only within the system category, since the same number in another
  // category means a different error.
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::size_t MaxConnectionsFor(std::size_t fd_limit) {
  // A limit of 1024 reserves 128 and gives 896 connections. A limit of 64 is not above twice its
  // reserve of 32, so it is halved to 32.
  std::size_t reserve = std::max<std::size_t>(32, fd_limit / 8);
  if (fd_limit > 2 * reserve) return fd_limit - reserve;
  return std::max<std::size_t>(1, fd_limit / 2);
}

std::size_t DefaultMaxConnections() {
  rlimit rl{};
  // No limit, or one that cannot be read, counts as 1048576 descriptors, which gives a ceiling of
  // 917504.
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return MaxConnectionsFor(1 << 20);
  return MaxConnectionsFor(static_cast<std::size_t>(rl.rlim_cur));
}

// A connection's place under the ceiling; frees it when the last owner lets go.
struct AcceptLoop::Slot {
  // Weak, so that open connections do not keep the loop alive and a ticket that outlives it has
  // nothing to release.
  std::weak_ptr<AcceptLoop> loop;
  ~Slot() {
    if (auto l = loop.lock()) l->Release();
  }
};

// A ceiling of 0 is raised to 1: with 0, Release could never find active_ below max_, and the loop
// would stay paused after its first connection.
AcceptLoop::AcceptLoop(net::io_context& ioc, std::size_t max_connections, Handler handler)
    : ioc_(ioc),
      strand_(net::make_strand(ioc)),
      acceptor_(strand_),
      retry_(strand_),
      max_(std::max<std::size_t>(1, max_connections)),
      handler_(std::move(handler)) {}

void AcceptLoop::Start() {
  net::post(strand_, [self = shared_from_this()] { self->DoAccept(); });
}

void AcceptLoop::Stop() {
  {
    std::lock_guard lock(mu_);
    // Set before the close is posted, so that an accept completing in between is dropped by
    // OnAccept and Release no longer resumes the loop.
    stopped_ = true;
  }
  net::post(strand_, [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->retry_.cancel();
    self->acceptor_.close(ignored);
  });
}

std::size_t AcceptLoop::Active() {
  std::lock_guard lock(mu_);
  return active_;
}

std::string AcceptLoop::Where() {
  boost::system::error_code ec;
  auto ep = acceptor_.local_endpoint(ec);
  if (ec) return "listener";
  return fmt::format("listener on port {}", ep.port());
}

void AcceptLoop::DoAccept() {
  if (!acceptor_.is_open()) return;
  // The first argument becomes the new socket's executor; the completion itself still runs on the
  // loop's strand.
  acceptor_.async_accept(strands_ ? net::any_io_executor(net::make_strand(ioc_)) : net::any_io_executor(ioc_.get_executor()),
                         net::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec,
                                                                                 tcp::socket socket) {
                           self->OnAccept(ec, std::move(socket));
                         }));
}

void AcceptLoop::OnAccept(boost::system::error_code ec, tcp::socket socket) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
  }
  if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
  if (ec) {
    if (ConnectionError(ec)) return DoAccept();
    ++failures_;
    if (!failing_) {
      failing_ = true;
      logging::NewLogger().Error(fmt::format("{}: accept failed: {}; retrying every {} ms", Where(), ec.message(),
                                             kAcceptRetry.count()));
    }
    retry_.expires_after(kAcceptRetry);
    retry_.async_wait([self = shared_from_this()](boost::system::error_code wait_ec) {
      if (!wait_ec) self->DoAccept();
    });
    return;
  }
  if (failing_) {
    failing_ = false;
    logging::NewLogger().Info(
        fmt::format("{}: accepting connections again after {} failed attempts", Where(), failures_));
    failures_ = 0;
  }
  // From here the place is tied to the slot: whoever drops the last copy, even the handler before
  // it returns, triggers Release.
  auto slot = std::make_shared<Slot>();
  slot->loop = weak_from_this();
  bool at_limit = false;
  bool log_limit = false;
  {
    std::lock_guard lock(mu_);
    ++active_;
    at_limit = active_ >= max_;
    if (at_limit) {
      paused_ = true;
      log_limit = !limit_logged_;
      limit_logged_ = true;
    }
  }
  if (log_limit) {
    logging::NewLogger().Warning(fmt::format(
        "{}: {} connections open, the most it serves at once; new connections wait until one closes", Where(),
        max_));
  }
  handler_(std::move(socket), std::move(slot));
  // The local at_limit decides, not paused_: if the ticket was dropped inside the handler, Release
  // has already cleared paused_ and posted an accept, and a second one would start here.
  if (!at_limit) DoAccept();
}

// Clearing paused_ under the lock lets just one of several tickets dropped together restart the
// loop. With a ceiling of 896, the limit message is armed again once active_ is down to 807.
void AcceptLoop::Release() {
  bool resume = false;
  {
    std::lock_guard lock(mu_);
    --active_;
    if (paused_ && active_ < max_ && !stopped_) {
      paused_ = false;
      resume = true;
    }
    // The episode ends once a tenth of the places are free again; a count that only
    // bounces at the ceiling is one episode, logged once.
    if (active_ + std::max<std::size_t>(1, max_ / 10) <= max_) limit_logged_ = false;
  }
  if (resume) net::post(strand_, [self = shared_from_this()] { self->DoAccept(); });
}

}  // namespace http_server
