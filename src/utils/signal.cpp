// The handler only writes one byte to a pipe (the one async-signal-safe way out of a
// handler); a relay thread reads it and wakes every waiter. A process-wide handler, not a
// blocked signal mask, because the HTTP, Socket.IO and AMI threads already run when the
// wait starts and any of them may be the one the kernel picks to deliver the signal.
#include "utils/signal.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include "logging/logging.h"

namespace utils {

namespace {

int g_pipe[2] = {-1, -1};
std::atomic<bool> g_installed{false};
std::atomic<bool> g_start_failed{false};
std::mutex g_mu;
std::condition_variable g_cv;
bool g_signalled = false;

void OnSignal(int) {
  int saved = errno;
  char c = 1;
  [[maybe_unused]] auto n = ::write(g_pipe[1], &c, 1);
  errno = saved;
}

void Relay() {
  char c;
  while (::read(g_pipe[0], &c, 1) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(g_mu);
    g_signalled = true;
  }
  g_cv.notify_all();
}

void Install() {
  if (::pipe2(g_pipe, O_CLOEXEC) != 0) {
    logging::NewLogger().Error("signal wait: cannot create pipe");
    return;
  }
  // A full pipe must not block the handler; one byte is all the relay reads anyway.
  ::fcntl(g_pipe[1], F_SETFL, O_NONBLOCK);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  std::thread(Relay).detach();
  g_installed = true;
}

void EnsureInstalled() {
  static std::once_flag once;
  std::call_once(once, Install);
}

}  // namespace

void WaitForSignal() {
  EnsureInstalled();
  std::unique_lock lock(g_mu);
  g_cv.wait(lock, [] { return g_signalled; });
}

void FailStart() {
  g_start_failed = true;
  if (g_installed) {
    // The wait is running: wake it as a signal would; the caller then ends with status 1.
    char c = 1;
    [[maybe_unused]] auto n = ::write(g_pipe[1], &c, 1);
    return;
  }
  struct sigaction current {};
  ::sigaction(SIGINT, nullptr, &current);
  if (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN) {
    // No wait yet: end here. An ignored SIGINT (a background job of a shell script) must
    // not leave a process that serves nothing but errors.
    std::fflush(nullptr);
    std::_Exit(1);
  }
  // A handler of someone else's (an in-process test) decides what the interrupt means.
  std::raise(SIGINT);
}

bool StartFailed() { return g_start_failed; }

void Exit() {
  EnsureInstalled();
  logging::NewLogger().Info("Server Start Awaiting Signal");
  WaitForSignal();
  logging::NewLogger().Info("Exiting");
}

}  // namespace utils
