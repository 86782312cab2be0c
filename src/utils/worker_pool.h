// A set of threads taking jobs from one bounded queue. Blocking work (database
// statements, shell commands) runs here, never on an I/O thread.
//
// The pool keeps `threads` threads and grows, up to `max_threads`, whenever a job arrives
// while every thread is busy; a grown thread that has been idle for a while ends. So a few
// slow jobs (a PBX script that takes seconds, a request waiting for its room) never make
// an unrelated job wait behind them, and a quiet process holds only its base threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace utils {

class WorkerPool {
 public:
  WorkerPool(std::size_t threads, std::size_t max_queued, std::size_t max_threads = 0,
             std::chrono::milliseconds idle_exit = std::chrono::seconds(30));
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a job; false (and the job dropped) when the queue is full or the pool stopped.
  bool Post(std::function<void()> job);
  std::size_t Queued() const;
  // Jobs queued or running now; 0 means the pool is idle.
  std::size_t Busy() const;
  // Threads alive now (base and grown).
  std::size_t Threads() const;

 private:
  void Run(bool base);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable exited_;
  std::deque<std::function<void()>> jobs_;
  std::size_t max_queued_;
  std::size_t base_threads_;
  std::size_t max_threads_;
  std::chrono::milliseconds idle_exit_;
  std::size_t alive_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace utils
