#include "utils/worker_pool.h"

#include <algorithm>

namespace utils {

WorkerPool::WorkerPool(std::size_t threads, std::size_t max_queued, std::size_t max_threads,
                       std::chrono::milliseconds idle_exit)
    : max_queued_(max_queued),
      base_threads_(std::max<std::size_t>(threads, 1)),
      max_threads_(std::max(max_threads, std::max<std::size_t>(threads, 1))),
      idle_exit_(idle_exit) {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < base_threads_; ++i) {
    ++alive_;
    std::thread([this] { Run(true); }).detach();
  }
}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  // Threads are detached (grown ones end on their own), so wait for the count instead of
  // joining; queued jobs still run first, as before.
  exited_.wait(lock, [this] { return alive_ == 0; });
}

bool WorkerPool::Post(std::function<void()> job) {
  std::lock_guard lock(mu_);
  if (stopping_ || jobs_.size() >= max_queued_) return false;
  jobs_.push_back(std::move(job));
  if (idle_ < jobs_.size() && alive_ < max_threads_) {
    ++alive_;
    std::thread([this] { Run(false); }).detach();
  } else {
    cv_.notify_one();
  }
  return true;
}

std::size_t WorkerPool::Queued() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

std::size_t WorkerPool::Busy() const {
  std::lock_guard lock(mu_);
  return jobs_.size() + (alive_ - idle_);
}

std::size_t WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return alive_;
}

void WorkerPool::Run(bool base) {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    bool woke = true;
    if (base) {
      cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    } else {
      woke = cv_.wait_for(lock, idle_exit_, [this] { return stopping_ || !jobs_.empty(); });
    }
    --idle_;
    if (!woke || jobs_.empty()) break;  // idle too long, or stopping with nothing left
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // whatever the job held goes before the thread counts as idle
    lock.lock();
  }
  --alive_;
  if (alive_ == 0) exited_.notify_all();
}

}  // namespace utils
