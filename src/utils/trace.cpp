#include "utils/trace.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace utils {

namespace {

// How long a TraceOutSoon text may wait in the buffer: short enough for anyone watching the
// output, long enough for a burst of events to share one write.
constexpr auto kTraceFlushDelay = std::chrono::milliseconds(20);

// The flusher sleeps on `cv` until a TraceOutSoon leaves standard output dirty, then waits
// kTraceFlushDelay and flushes. `dirty` is set by the writers without the lock; only the
// first write after a flush takes the lock to wake the flusher.
struct Flusher {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> dirty{false};

  Flusher() {
    // Detached and never stopped: the process may end at any moment. exit flushes standard
    // output only after every destructor has run; flushing from an exit handler first keeps
    // the trace even when another thread trips over a destroyed object meanwhile.
    std::atexit([] { std::fflush(stdout); });
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    for (;;) {
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [this] { return dirty.load(std::memory_order_acquire); });
      }
      std::this_thread::sleep_for(kTraceFlushDelay);
      // Cleared before the flush: a text written meanwhile either goes out now or marks
      // the output dirty again for the next round.
      dirty.store(false, std::memory_order_release);
      std::fflush(stdout);
    }
  }

  void Touch() {
    if (dirty.exchange(true, std::memory_order_acq_rel)) return;
    std::lock_guard lock(mu);
    cv.notify_one();
  }
};

Flusher& TheFlusher() {
  // Leaked on purpose: the detached thread uses it until the process ends.
  static Flusher* f = new Flusher();
  return *f;
}

}  // namespace

void TraceOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

namespace {
std::string Line(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  return text;
}
}  // namespace

void TraceLine(std::string_view line) { TraceOut(Line(line)); }

void TraceLineSoon(std::string_view line) { TraceOutSoon(Line(line)); }

void BufferStandardOutput() {
  if (::isatty(::fileno(stdout))) return;  // someone is watching: lines as they come
  static char buffer[64 * 1024];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
}

void TraceOutSoon(std::string_view text) {
  // One fwrite holds standard output's lock for the whole text, so it stays contiguous.
  std::fwrite(text.data(), 1, text.size(), stdout);
  TheFlusher().Touch();
}

}  // namespace utils
