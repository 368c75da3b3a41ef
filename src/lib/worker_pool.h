#pragma once
// A pool of worker threads that grows on demand. A posted job starts at once
// on an idle worker, or on a new thread while fewer than `max_threads` run;
// beyond that it waits in order. Workers stay for the pool's life (a burst
// of parallel scans leaves its threads idle, not gone). A job is never
// queued without a thread to run it: when the thread it needs cannot be
// started, post() leaves the job with its caller and says why.
//
// Jobs must not throw; a job that does is stopped at the pool's own
// catch-all so that the worker survives.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "base/result.h"

namespace vm::app {

class WorkerPool {
 public:
  using Job = std::move_only_function<void()>;
  // Starts a thread that runs `body`; throws std::system_error when the
  // system cannot start one, as std::thread does. Tests pass one that fails.
  using ThreadStarter = std::function<std::thread(std::function<void()> body)>;
  static std::thread start_system_thread(std::function<void()> body);

  explicit WorkerPool(std::size_t max_threads, ThreadStarter start_thread = &start_system_thread);
  // Runs every job still queued, then joins the workers.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job`, moved out of the caller's object; any thread, including
  // the pool's own workers. When the job needs a new thread and none can be
  // started, `job` is left as it was and the failure is returned ("the
  // worker thread could not be started: {system text}"), so its owner can
  // answer for it.
  template <class J>
  vm::Result<void> post(J& job) {
    std::unique_lock lock(mutex_);
    vm::Result<bool> started = make_room();
    if (!started) return vm::fail(std::move(started).error());
    queue_.push_back(Job(std::move(job)));
    // A new thread takes the job itself; otherwise an idle worker is woken.
    const bool notify = !*started && idle_ > 0;
    lock.unlock();
    if (notify) work_ready_.notify_one();
    return {};
  }

 private:
  // With the lock held, before a job is queued: starts a worker when no
  // idle one is left for the job and the pool may grow. True when it did.
  vm::Result<bool> make_room();
  void worker_main();

  const std::size_t max_threads_;
  const ThreadStarter start_thread_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::deque<Job> queue_;
  // A deque, so that a worker may start another while the pool is being
  // destroyed without moving the threads the destructor joins.
  std::deque<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace vm::app
