// The feed engine: one thread, one curl multi handle driven through curl's socket interface
// on an epoll set of our own.
//
//   Submit (any thread) --> queue (mutex) --eventfd, only when the engine sleeps--> engine
//   engine thread: build queued requests, add them to the multi handle
//                  epoll_wait --> curl_multi_socket_action for the ready sockets only
//                  finished transfers --> finish
//
// Why this shape: the AMI message thread submits a request for a good share of all events.
// Waking the engine for each one cost a syscall on the message thread plus a thread switch
// that took the CPU away from it; and curl_multi_perform looks at every transfer in flight
// (a poll per transfer) on each wake-up, which with a black-holed CRM means up to the whole
// cap of transfers for every new request. Here a submit wakes the engine only when it is
// asleep with nothing queued, the engine runs at most one pass per kPassInterval (so the
// requests and answers of a burst share one pass), and a pass touches only the sockets that
// epoll reports and the transfers whose timers are due.
//
// `pending` counts queued plus in-flight requests and is what the cap limits. The multi
// handle keeps its connection cache, so a steady stream of callbacks to one CRM reuses
// connections instead of paying a new handshake per event.
//
// Per request on a kept-alive connection that leaves curl's own send, receive and liveness
// check as the only system calls: finished handles are reset and reused (curl_easy_init
// and cleanup allocate and free a good deal), a socket stays in the epoll set between the
// requests it carries (curl's close hook takes it out before the number can be reused), and
// the integration settings are looked at once per pass for all the requests it builds.
#include <curl/curl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "configs/config.h"
#include "httpclient/httpclient.h"
#include "httpclient/transfer.h"
#include "logging/logging.h"

namespace httpclient {

namespace {

using Clock = std::chrono::steady_clock;

// Shortest time between two passes of the engine. Requests are fire and forget with a
// 10-second limit, so a millisecond of batching is invisible to them, while it bounds the
// engine's wake-ups (and the thread switches they force on a small machine) to a thousand
// a second however fast events arrive.
constexpr auto kPassInterval = std::chrono::milliseconds(1);

}  // namespace

struct Engine::State {
  struct Job {
    Build build;
    Finish finish;
    Clock::time_point submitted;
  };
  struct Active {
    std::unique_ptr<Transfer> transfer;
    Finish finish;
  };
  // Built, waiting for one of the max_in_flight slots; `deadline` ends it there too.
  struct Waiting {
    Request request;
    Finish finish;
    Clock::time_point deadline;
  };

  Options options;
  CURLM* multi = nullptr;
  int epoll_fd = -1;
  int wake_fd = -1;

  std::mutex mu;
  std::vector<Job> queue;
  // What StartQueued took from `queue` last; swapped back and forth with it so that neither
  // grows again from nothing (and reallocates on the submitting thread) on every pass.
  std::vector<Job> taken;
  bool stopping = false;
  // The thread has ended or never started: nothing queued would ever run.
  std::atomic<bool> stopped{false};
  // The engine is waiting (or about to wait) with nothing queued: the next submit must
  // wake it. `woken` keeps further submits from writing the eventfd again.
  bool idle = false;
  bool woken = false;

  std::atomic<std::size_t> pending{0};
  std::unordered_map<CURL*, Active> active;
  // Handles of finished transfers, kept for the next ones (at most max_in_flight).
  std::vector<CURL*> spare;
  std::deque<Waiting> waiting;
  std::thread thread;

  // Drops are counted and logged at most once a second: a CRM that is down while calls
  // keep coming would otherwise turn every event into a log write on the message thread.
  std::mutex drop_mu;
  std::size_t dropped = 0;
  Clock::time_point last_drop_log{};

  void ReportDrop(std::size_t pending_now);
  void Run();
  void StartQueued();
  void StartWaiting();
  long WaitingTimeoutMs() const;
  void Act(curl_socket_t fd, int flags);
  void Reap();
  void Wake();
  static int OnSocket(CURL* easy, curl_socket_t fd, int what, void* self, void* socketp);
  static int OnClose(void* self, curl_socket_t fd);

  // Per socket of curl's: what it is registered for in the epoll set (0: not in it) and
  // whether curl is watching it now.
  struct FdState {
    std::uint32_t in_set = 0;
    bool wanted = false;
  };
  std::vector<FdState> fds;
};

Engine::Engine(Options options) : state_(std::make_unique<State>()) {
  GlobalInit();
  State* s = state_.get();
  s->options = options;
  s->multi = curl_multi_init();
  s->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  s->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (!s->multi || s->epoll_fd < 0 || s->wake_fd < 0) {
    // Without them no request can go out; Submit refuses every one and says why.
    logging::NewLogger().Error(fmt::format("CRM request engine cannot start: {}", std::strerror(errno)));
    s->stopped = true;
    return;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = s->wake_fd;
  ::epoll_ctl(s->epoll_fd, EPOLL_CTL_ADD, s->wake_fd, &ev);
  curl_multi_setopt(s->multi, CURLMOPT_SOCKETFUNCTION, &State::OnSocket);
  curl_multi_setopt(s->multi, CURLMOPT_SOCKETDATA, s);
  s->thread = std::thread([s] { s->Run(); });
}

void Engine::Shutdown() {
  State* s = state_.get();
  {
    std::lock_guard lock(s->mu);
    s->stopping = true;
  }
  s->Wake();
  // Never from the engine thread itself (a finish callback that ends the process).
  if (s->thread.joinable() && s->thread.get_id() != std::this_thread::get_id()) s->thread.join();
}

Engine::~Engine() {
  Shutdown();
  State* s = state_.get();
  for (auto& [easy, a] : s->active) curl_multi_remove_handle(s->multi, easy);
  s->active.clear();
  for (CURL* h : s->spare) curl_easy_cleanup(h);
  s->spare.clear();
  if (s->multi) curl_multi_cleanup(s->multi);
  if (s->wake_fd >= 0) ::close(s->wake_fd);
  if (s->epoll_fd >= 0) ::close(s->epoll_fd);
}

bool Engine::Submit(Build build, Finish finish) {
  State* s = state_.get();
  // Reserve a slot first so that concurrent submitters cannot overshoot the cap.
  std::size_t now = s->pending.fetch_add(1);
  if (now >= s->options.max_pending || s->stopped.load()) {
    s->pending.fetch_sub(1);
    s->ReportDrop(now);
    return false;
  }
  bool wake = false;
  {
    std::lock_guard lock(s->mu);
    s->queue.push_back({std::move(build), std::move(finish), Clock::now()});
    if (s->idle && !s->woken) wake = s->woken = true;
  }
  if (wake) s->Wake();
  return true;
}

std::size_t Engine::Pending() const { return state_->pending.load(); }

void Engine::State::Wake() {
  if (wake_fd < 0) return;
  std::uint64_t one = 1;
  // A full counter still wakes the engine; nothing else can go wrong here worth reporting.
  [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
}

void Engine::State::ReportDrop(std::size_t pending_now) {
  std::size_t count = 0;
  {
    std::lock_guard lock(drop_mu);
    ++dropped;
    auto now = Clock::now();
    if (last_drop_log != Clock::time_point{} && now - last_drop_log < std::chrono::seconds(1)) {
      return;
    }
    last_drop_log = now;
    count = std::exchange(dropped, 0);
  }
  logging::NewLogger().Error(fmt::format(
      "CRM request dropped: {} requests already queued or in flight ({} dropped since the last report)",
      pending_now, count));
}

int Engine::State::OnSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
  auto* s = static_cast<State*>(self);
  if (fd < 0) return 0;
  if (static_cast<std::size_t>(fd) >= s->fds.size()) s->fds.resize(static_cast<std::size_t>(fd) + 64);
  FdState& st = s->fds[static_cast<std::size_t>(fd)];
  if (what == CURL_POLL_REMOVE) {
    // Left in the epoll set: a kept-alive connection is usually handed the next request
    // before anything happens on it, and then needs no system call at all. Should it
    // become readable meanwhile (the server closed it), the loop takes it out then.
    st.wanted = false;
    return 0;
  }
  std::uint32_t mask = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
  st.wanted = true;
  if (st.in_set == mask) return 0;
  epoll_event ev{};
  ev.events = mask;
  ev.data.fd = fd;
  int op = st.in_set ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (::epoll_ctl(s->epoll_fd, op, fd, &ev) != 0) {
    op = op == EPOLL_CTL_ADD ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    ::epoll_ctl(s->epoll_fd, op, fd, &ev);
  }
  st.in_set = mask;
  return 0;
}

int Engine::State::OnClose(void* self, curl_socket_t fd) {
  auto* s = static_cast<State*>(self);
  // Out of the set before the number can be reused, so that the table never describes a
  // registration that belongs to an earlier socket.
  if (fd >= 0 && static_cast<std::size_t>(fd) < s->fds.size()) {
    if (s->fds[static_cast<std::size_t>(fd)].in_set) ::epoll_ctl(s->epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    s->fds[static_cast<std::size_t>(fd)] = FdState{};
  }
  return ::close(fd);
}

void Engine::State::StartQueued() {
  std::vector<Job>& jobs = taken;
  jobs.clear();
  {
    std::lock_guard lock(mu);
    if (queue.empty()) return;
    jobs.swap(queue);
  }
  // Every job here was queued before this look at the settings, so each still reads them
  // as they were at its queueing or newer, with one look for the lot.
  configs::IntegrationSettingsBatch settings_once;
  for (auto& job : jobs) {
    std::optional<Request> req = job.build ? job.build() : std::nullopt;
    if (!req) {
      pending.fetch_sub(1);
      continue;
    }
    waiting.push_back({std::move(*req), std::move(job.finish),
                       job.submitted + std::chrono::milliseconds(options.timeout_ms)});
  }
  jobs.clear();
}

void Engine::State::StartWaiting() {
  auto now = Clock::now();
  while (!waiting.empty()) {
    Waiting& w = waiting.front();
    // The time limit counts from the submit: time spent waiting for a slot is part of it.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(w.deadline - now).count();
    if (left <= 0) {
      Result r;
      r.error = fmt::format("Operation timed out after {} milliseconds waiting for a free connection",
                            options.timeout_ms);
      Finish finish = std::move(w.finish);
      waiting.pop_front();
      pending.fetch_sub(1);
      if (finish) finish(std::move(r));
      continue;
    }
    if (active.size() >= options.max_in_flight) return;
    CURL* reuse = nullptr;
    if (!spare.empty()) {
      reuse = spare.back();
      spare.pop_back();
    }
    auto t = std::make_unique<Transfer>(w.request, left, reuse);
    Finish finish = std::move(w.finish);
    waiting.pop_front();
    if (!t->SetupError().empty()) {
      Result r;
      r.error = t->SetupError();
      pending.fetch_sub(1);
      if (finish) finish(std::move(r));
      continue;
    }
    CURL* easy = t->Handle();
    // Connections take the close hook of the transfer that opened them.
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &State::OnClose);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    active.emplace(easy, Active{std::move(t), std::move(finish)});
    curl_multi_add_handle(multi, easy);
  }
}

long Engine::State::WaitingTimeoutMs() const {
  if (waiting.empty()) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(waiting.front().deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<long>(left);
}

void Engine::State::Act(curl_socket_t fd, int flags) {
  int running = 0;
  curl_multi_socket_action(multi, fd, flags, &running);
}

void Engine::State::Reap() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    CURLcode code = msg->data.result;
    curl_multi_remove_handle(multi, easy);
    auto it = active.find(easy);
    if (it == active.end()) continue;
    Active a = std::move(it->second);
    active.erase(it);
    Result r = a.transfer->Finish(code);
    if (spare.size() < options.max_in_flight) {
      if (CURL* h = a.transfer->Release()) spare.push_back(h);
    }
    a.transfer.reset();
    pending.fetch_sub(1);
    if (a.finish) a.finish(std::move(r));
  }
}

void Engine::State::Run() {
  // Named so that top -H and perf tell the CRM requests' share apart.
  ::pthread_setname_np(::pthread_self(), "velmora-crm");
  std::vector<epoll_event> events(256);
  Clock::time_point last_pass{};
  for (;;) {
    auto since = Clock::now() - last_pass;
    if (since < kPassInterval) std::this_thread::sleep_for(kPassInterval - since);

    StartQueued();
    StartWaiting();
    // Timers that are due (new transfers are due at once) before deciding how long to wait.
    long timeout_ms = -1;
    curl_multi_timeout(multi, &timeout_ms);
    if (timeout_ms == 0) {
      Act(CURL_SOCKET_TIMEOUT, 0);
      Reap();
      StartWaiting();
      curl_multi_timeout(multi, &timeout_ms);
    }
    // A request waiting for a slot may run out of time before any transfer ends.
    if (long w = WaitingTimeoutMs(); w >= 0 && (timeout_ms < 0 || w < timeout_ms)) timeout_ms = w;
    {
      std::lock_guard lock(mu);
      if (stopping) {
        stopped = true;
        return;
      }
      if (!queue.empty()) {
        timeout_ms = 0;
      } else {
        idle = true;
      }
    }
    // -1 (no transfer in flight) waits for a submit; epoll takes an int.
    int wait_ms = timeout_ms < 0 ? -1 : static_cast<int>(std::min<long>(timeout_ms, 60'000));
    int n = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), wait_ms);
    last_pass = Clock::now();
    {
      std::lock_guard lock(mu);
      idle = false;
      woken = false;
    }
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == wake_fd) {
        std::uint64_t count;
        [[maybe_unused]] auto r = ::read(wake_fd, &count, sizeof count);
        continue;
      }
      if (static_cast<std::size_t>(fd) < fds.size() && !fds[static_cast<std::size_t>(fd)].wanted) {
        ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
        fds[static_cast<std::size_t>(fd)].in_set = 0;
        continue;
      }
      int flags = 0;
      if (events[i].events & (EPOLLIN | EPOLLHUP)) flags |= CURL_CSELECT_IN;
      if (events[i].events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
      if (events[i].events & EPOLLERR) flags |= CURL_CSELECT_ERR;
      Act(fd, flags);
    }
    curl_multi_timeout(multi, &timeout_ms);
    if (timeout_ms == 0 || (n == 0 && wait_ms > 0)) Act(CURL_SOCKET_TIMEOUT, 0);
    Reap();
  }
}

Engine& FeedEngine() {
  // Never destroyed: feed tasks may still be finishing while the process exits.
  static Engine* engine = [] {
    auto* e = new Engine(Engine::Options{});
    // The engine thread logs and reads settings through process-wide objects that exit
    // destroys; it must be stopped before they go. Made here if not yet made, so that the
    // handler, registered after them, runs before their destructors.
    logging::NewLogger();
    configs::LoadIntegrationSettings(nullptr);
    std::atexit([] { FeedEngine().Shutdown(); });
    return e;
  }();
  return *engine;
}

}  // namespace httpclient
