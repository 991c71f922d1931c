// An elastic pool of worker threads, capped at `maxThreads`.
//
// Tasks go to a queue that running workers drain one task after another, so
// a busy server wakes no thread per task. Idle workers are woken one at a
// time; tasks beyond what the idle workers can take start new workers, a
// few right away, and beyond those a watcher adds a worker whenever queued
// tasks have gone a whole tick without any worker taking one (every worker
// is busy or blocked). So a task waits at most about a tick for a worker,
// never for another task to finish, while the pool is below its cap; at the
// cap tasks wait in the queue for a worker to come free. Workers idle for
// `idleTimeout` end. A worker that cannot be started is logged and tried
// again a tick later.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace rpc {

class WorkerPool {
 public:
  using Task = std::function<void()>;

  struct Options {
    std::chrono::milliseconds idleTimeout = std::chrono::seconds(30);
    std::chrono::microseconds stallTick = std::chrono::milliseconds(1);
    // Workers started at once when no worker is idle.
    size_t eagerThreads = defaultEagerThreads();
    // Most workers alive at once; 0 is no cap.
    size_t maxThreads = 0;
  };

  WorkerPool() : WorkerPool(Options{}) {}
  explicit WorkerPool(Options options);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(Task task);
  // Submits every task of `tasks` at once and leaves it empty.
  void submitAll(std::vector<Task>& tasks);

  // Runs what is queued, lets the workers end and waits for them. Tasks
  // submitted afterwards run on the submitting thread.
  void shutdown();

  // Worker threads alive now, busy or idle.
  size_t threads() const;
  size_t idleThreads() const;
  size_t queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

  static size_t defaultEagerThreads();

 private:
  // Wakes or starts workers for `added` newly queued tasks.
  void startWorkersLocked(size_t added);
  void spawnLocked();
  bool belowCapLocked() const { return options_.maxThreads == 0 || threads_ < options_.maxThreads; }
  void workerLoop();
  void watchLoop();

  const Options options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;     // idle workers
  std::condition_variable watch_;    // the watcher
  std::condition_variable allDone_;  // shutdown
  std::deque<Task> queue_;
  uint64_t taken_ = 0;  // tasks taken off the queue so far
  size_t idle_ = 0;
  bool wakePending_ = false;  // a worker was woken and has not run yet
  size_t threads_ = 0;
  bool stopping_ = false;
  std::thread watcher_;
};

}  // namespace rpc
