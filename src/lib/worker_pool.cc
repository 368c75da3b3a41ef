#include "worker_pool.h"

#include <utility>

namespace vm::app {

WorkerPool::WorkerPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (std::size_t i = 0;; ++i) {
    std::thread* thread = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (i >= threads_.size()) break;
      thread = &threads_[i];
    }
    thread->join();
  }
}

void WorkerPool::post(Job job) {
  bool notify = false;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
    // Idle workers that were already woken for earlier jobs are counted
    // against the queue, so a second job never waits behind a long first.
    if (idle_ >= queue_.size()) {
      notify = true;
    } else if (threads_.size() < max_threads_) {
      threads_.emplace_back([this] { worker_main(); });
    } else {
      notify = idle_ > 0;
    }
  }
  if (notify) work_ready_.notify_one();
}

void WorkerPool::worker_main() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping, nothing left to run
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // Jobs answer their own failures; this only keeps the worker alive.
    }
    job = nullptr;  // the job's captures die outside the pool's lock
    lock.lock();
  }
}

}  // namespace vm::app
