#pragma once
// A pool of worker threads that grows on demand. A posted job starts at once
// on an idle worker, or on a new thread while fewer than `max_threads` run;
// beyond that it waits in order. Workers stay for the pool's life (a burst
// of parallel scans leaves its threads idle, not gone).
//
// Jobs must not throw; a job that does is stopped at the pool's own
// catch-all so that the worker survives.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace vm::app {

class WorkerPool {
 public:
  using Job = std::move_only_function<void()>;

  explicit WorkerPool(std::size_t max_threads);
  // Runs every job still queued, then joins the workers.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job`; any thread, including the pool's own workers.
  void post(Job job);

 private:
  void worker_main();

  const std::size_t max_threads_;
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
