#include "rpc/server/worker_pool.h"

#include <algorithm>

#include "rpc/console/console.h"

namespace rpc {

size_t WorkerPool::defaultEagerThreads() {
  return std::max<size_t>(4, 2 * std::thread::hardware_concurrency());
}

WorkerPool::WorkerPool(Options options) : options_(options) {
  watcher_ = std::thread([this] { watchLoop(); });
}

WorkerPool::~WorkerPool() {
  shutdown();
}

void WorkerPool::shutdown() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  watch_.notify_all();
  allDone_.wait(lock, [this] { return threads_ == 0; });
  lock.unlock();
  if (watcher_.joinable()) watcher_.join();
}

void WorkerPool::submit(Task task) {
  std::unique_lock lock(mutex_);
  if (stopping_) {
    // Late work during shutdown still runs, here.
    lock.unlock();
    return task();
  }
  queue_.push_back(std::move(task));
  if (idle_ > 0) {
    wake_.notify_one();
  } else if (threads_ < options_.eagerThreads) {
    ++threads_;
    spawnLocked();
  } else if (queue_.size() == 1) {
    watch_.notify_one();  // the watcher sleeps while the queue is empty
  }
}

// threads_ already counts the new worker.
void WorkerPool::spawnLocked() {
  try {
    std::thread([this] { workerLoop(); }).detach();
  } catch (const std::system_error& e) {
    --threads_;
    console::errorf("rpc: cannot start a worker: %s", e.what());
  }
}

void WorkerPool::workerLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!queue_.empty()) {
      Task task = std::move(queue_.front());
      queue_.pop_front();
      ++taken_;
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool timedOut = wake_.wait_for(lock, options_.idleTimeout) == std::cv_status::timeout;
    --idle_;
    if (timedOut && queue_.empty()) break;
  }
  if (--threads_ == 0) allDone_.notify_all();
  // Nothing of this object is touched once the lock is released.
}

void WorkerPool::watchLoop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (queue_.empty()) {
      watch_.wait(lock);
      continue;
    }
    uint64_t seen = taken_;
    watch_.wait_for(lock, options_.stallTick);
    if (!stopping_ && !queue_.empty() && taken_ == seen && idle_ == 0) {
      ++threads_;
      spawnLocked();
    }
  }
}

size_t WorkerPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

size_t WorkerPool::idleThreads() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

}  // namespace rpc
