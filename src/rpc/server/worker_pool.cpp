#include "rpc/server/worker_pool.h"

#include <system_error>

namespace rpc {

WorkerPool::WorkerPool(Options options) : options_(std::move(options)) {}

WorkerPool::~WorkerPool() {
  shutdown();
}

void WorkerPool::shutdown() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  allDone_.wait(lock, [this] { return threads_ == 0; });
}

WorkerPool::Refusal WorkerPool::run(Task& task, std::string* why) {
  std::unique_lock lock(mutex_);
  if (stopping_) {
    // Late work during shutdown still runs, here.
    lock.unlock();
    Task t = std::move(task);
    t();
    return Refusal::None;
  }
  if (options_.maxThreads > 0 && busy_ >= options_.maxThreads) {
    if (why) *why = std::to_string(busy_) + " calls are running, the limit";
    return Refusal::Full;
  }
  if (idle_ > woken_) {
    ++woken_;
    handed_.push_back(std::move(task));
    ++busy_;
    wake_.notify_one();
    return Refusal::None;
  }
  try {
    // Started under the lock: the new worker takes the task once it gets it.
    std::thread t = options_.startThread ? options_.startThread([this] { workerLoop(); })
                                         : std::thread([this] { workerLoop(); });
    t.detach();
  } catch (const std::system_error& e) {
    if (why) *why = std::string("no thread can be started: ") + e.what();
    return Refusal::NoThread;
  }
  ++threads_;
  handed_.push_back(std::move(task));
  ++busy_;
  return Refusal::None;
}

void WorkerPool::workerLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!handed_.empty()) {
      Task task = std::move(handed_.front());
      handed_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      --busy_;
      continue;
    }
    if (stopping_) break;
    ++idle_;
    const bool timedOut = wake_.wait_for(lock, options_.idleTimeout) == std::cv_status::timeout;
    --idle_;
    // Whichever worker wakes takes what was handed; the count of wake-ups
    // on their way only has to stay below the idle workers.
    if (woken_ > 0) --woken_;
    // A worker that timed out while a task was handed to it stays for it.
    if (timedOut && handed_.empty()) break;
  }
  if (--threads_ == 0) allDone_.notify_all();
  // Nothing of this object is touched once the lock is released.
}

size_t WorkerPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

size_t WorkerPool::idleThreads() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

size_t WorkerPool::busy() const {
  std::lock_guard lock(mutex_);
  return busy_;
}

size_t WorkerPool::queued() const {
  std::lock_guard lock(mutex_);
  return handed_.size();
}

}  // namespace rpc
