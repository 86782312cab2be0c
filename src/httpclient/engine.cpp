// The feed engine: one thread, one curl multi handle.
//
//   Submit (any thread) --> queue_ (mutex) --wakeup--> engine thread: build, add to multi
//   engine thread: curl_multi_perform / curl_multi_poll --> finished transfers --> finish
//
// `pending_` counts queued plus in-flight requests and is what the cap limits. The multi
// handle keeps its connection cache, so a steady stream of callbacks to one CRM reuses
// connections instead of paying a new handshake per event.
#include <curl/curl.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "httpclient/httpclient.h"
#include "httpclient/transfer.h"
#include "logging/logging.h"

namespace httpclient {

struct Engine::State {
  struct Job {
    Build build;
    Finish finish;
  };
  struct Active {
    std::unique_ptr<Transfer> transfer;
    Finish finish;
  };

  Options options;
  CURLM* multi = nullptr;
  std::mutex mu;
  std::deque<Job> queue;
  bool stopping = false;
  std::atomic<std::size_t> pending{0};
  std::unordered_map<CURL*, Active> active;
  std::thread thread;

  // Drops are counted and logged at most once a second: a CRM that is down while calls
  // keep coming would otherwise turn every event into a log write on the message thread.
  std::mutex drop_mu;
  std::size_t dropped = 0;
  std::chrono::steady_clock::time_point last_drop_log{};

  void ReportDrop(std::size_t pending_now);
  void Run();
  void StartQueued();
  void Reap();
};

Engine::Engine(Options options) : state_(std::make_unique<State>()) {
  GlobalInit();
  state_->options = options;
  state_->multi = curl_multi_init();
  state_->thread = std::thread([s = state_.get()] { s->Run(); });
}

Engine::~Engine() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  curl_multi_wakeup(state_->multi);
  state_->thread.join();
  for (auto& [easy, a] : state_->active) curl_multi_remove_handle(state_->multi, easy);
  state_->active.clear();
  curl_multi_cleanup(state_->multi);
}

bool Engine::Submit(Build build, Finish finish) {
  // Reserve a slot first so that concurrent submitters cannot overshoot the cap.
  std::size_t now = state_->pending.fetch_add(1);
  if (now >= state_->options.max_pending) {
    state_->pending.fetch_sub(1);
    state_->ReportDrop(now);
    return false;
  }
  {
    std::lock_guard lock(state_->mu);
    state_->queue.push_back({std::move(build), std::move(finish)});
  }
  curl_multi_wakeup(state_->multi);
  return true;
}

std::size_t Engine::Pending() const { return state_->pending.load(); }

void Engine::State::ReportDrop(std::size_t pending_now) {
  std::size_t count = 0;
  {
    std::lock_guard lock(drop_mu);
    ++dropped;
    auto now = std::chrono::steady_clock::now();
    if (last_drop_log != std::chrono::steady_clock::time_point{} && now - last_drop_log < std::chrono::seconds(1)) {
      return;
    }
    last_drop_log = now;
    count = std::exchange(dropped, 0);
  }
  logging::NewLogger().Error(fmt::format(
      "CRM request dropped: {} requests already queued or in flight ({} dropped since the last report)",
      pending_now, count));
}

void Engine::State::StartQueued() {
  std::deque<Job> jobs;
  {
    std::lock_guard lock(mu);
    jobs.swap(queue);
  }
  for (auto& job : jobs) {
    std::optional<Request> req = job.build ? job.build() : std::nullopt;
    if (!req) {
      pending.fetch_sub(1);
      continue;
    }
    auto t = std::make_unique<Transfer>(*req, options.timeout_ms);
    if (!t->SetupError().empty()) {
      Result r;
      r.error = t->SetupError();
      pending.fetch_sub(1);
      if (job.finish) job.finish(std::move(r));
      continue;
    }
    CURL* easy = t->Handle();
    active.emplace(easy, Active{std::move(t), std::move(job.finish)});
    curl_multi_add_handle(multi, easy);
  }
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
    a.transfer.reset();
    pending.fetch_sub(1);
    if (a.finish) a.finish(std::move(r));
  }
}

void Engine::State::Run() {
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (stopping) return;
    }
    StartQueued();
    int running = 0;
    curl_multi_perform(multi, &running);
    Reap();
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
}

Engine& FeedEngine() {
  // Never destroyed: feed tasks may still be finishing while the process exits.
  static Engine* engine = new Engine(Engine::Options{});
  return *engine;
}

}  // namespace httpclient
