// The threads that run calls of methods that may block: a bounded pool with
// no queue.
//
// A task is taken only when a thread can run it at once: an idle worker is
// woken for it, or a new worker starts, up to `maxThreads` busy at once.
// Beyond that, or when a thread cannot be started, the task is refused and
// the caller answers for it (an Overloaded reply); a task never waits for
// another one to end. Workers idle for `idleTimeout` end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace rpc {

class WorkerPool {
 public:
  using Task = std::function<void()>;
  // Starts a thread running `body`; throws std::system_error when none can
  // be started (what std::thread does).
  using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

  struct Options {
    std::chrono::milliseconds idleTimeout = std::chrono::seconds(30);
    // Tasks running at once; 0 is no bound.
    size_t maxThreads = 0;
    // Empty: std::thread.
    ThreadStarter startThread;
  };

  enum class Refusal {
    None,      // taken
    Full,      // maxThreads tasks are running
    NoThread,  // no thread could be started
  };

  WorkerPool() : WorkerPool(Options{}) {}
  explicit WorkerPool(Options options);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Hands `task` to a thread of its own. On a refusal `task` is left as it
  // was and `why` (when given) says what failed. After shutdown() the task
  // runs on the calling thread.
  Refusal run(Task& task, std::string* why = nullptr);

  // Lets the workers end once their tasks are done, and waits for them.
  void shutdown();

  // Worker threads alive now, busy or idle.
  size_t threads() const;
  size_t idleThreads() const;
  // Tasks running or handed to a thread that has not taken them yet.
  size_t busy() const;
  // Tasks handed to a thread that has not taken them yet.
  size_t queued() const;
  size_t maxThreads() const { return options_.maxThreads; }

 private:
  void workerLoop();

  const Options options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;     // idle workers
  std::condition_variable allDone_;  // shutdown
  // Each task here has a worker on its way: an idle one woken for it, or a
  // new one starting.
  std::deque<Task> handed_;
  size_t idle_ = 0;
  size_t woken_ = 0;  // idle workers woken for a task that have not taken one yet
  size_t busy_ = 0;   // tasks handed and not yet ended
  size_t threads_ = 0;
  bool stopping_ = false;
};

}  // namespace rpc
