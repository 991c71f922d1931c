// An elastic pool of worker threads with no cap.
//
// A task never waits for another task: it goes to an idle worker when there
// is one and to a new thread otherwise. Workers that stay idle for
// `idleTimeout` end, so a burst leaves no threads behind for long.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace rpc {

class WorkerPool {
 public:
  using Task = std::function<void()>;

  explicit WorkerPool(std::chrono::milliseconds idleTimeout = std::chrono::seconds(30));
  // Waits until every started task has finished and every worker has ended.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(Task task);

  // Lets idle workers end and waits until every task has finished and every
  // worker has ended. Tasks submitted meanwhile still run.
  void drain();

  // Threads alive now, busy or idle.
  size_t threads() const;
  size_t idleThreads() const;

 private:
  void workerLoop(Task first);

  const std::chrono::milliseconds idleTimeout_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable allDone_;
  std::deque<Task> queue_;
  // Idle workers not yet promised a queued task: always waiting workers
  // minus queue_.size(), so a task is queued only when a worker will take it.
  size_t idle_ = 0;
  size_t threads_ = 0;
  bool stopping_ = false;
};

}  // namespace rpc
