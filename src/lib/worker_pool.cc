#include "worker_pool.h"

#include <system_error>
#include <utility>

namespace vm::app {

std::thread WorkerPool::start_system_thread(std::function<void()> body) {
  return std::thread(std::move(body));
}

WorkerPool::WorkerPool(std::size_t max_threads, ThreadStarter start_thread)
    : max_threads_(max_threads == 0 ? 1 : max_threads), start_thread_(std::move(start_thread)) {}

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

vm::Result<bool> WorkerPool::make_room() {
  // Idle workers that were already woken for earlier jobs are counted
  // against the queue, so a second job never waits behind a long first.
  if (idle_ > queue_.size() || threads_.size() >= max_threads_) return false;
  try {
    threads_.push_back(start_thread_([this] { worker_main(); }));
  } catch (const std::system_error& error) {
    return vm::fail("the worker thread could not be started: " + error.code().message());
  }
  return true;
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
