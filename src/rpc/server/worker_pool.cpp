#include "rpc/server/worker_pool.h"

#include <algorithm>

#include "base/console.h"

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
  startWorkersLocked(1);
}

void WorkerPool::submitAll(std::vector<Task>& tasks) {
  if (tasks.empty()) return;
  std::unique_lock lock(mutex_);
  if (stopping_) {
    lock.unlock();
    for (Task& t : tasks) t();
    tasks.clear();
    return;
  }
  for (Task& t : tasks) queue_.push_back(std::move(t));
  tasks.clear();
  startWorkersLocked(queue_.size());
}

void WorkerPool::startWorkersLocked(size_t added) {
  // One wake at a time: a woken worker wakes the next one only if work is
  // still waiting when it takes its task, so a burst does not wake every
  // idle thread at once.
  if (idle_ > 0 && !wakePending_) {
    wakePending_ = true;
    wake_.notify_one();
  }
  // Tasks beyond what the idle workers can take get threads of their own:
  // a few at once, then from the watcher, which sleeps while the queue is
  // empty and so must be told.
  if (queue_.size() <= idle_) return;
  added = std::min(added, queue_.size() - idle_);
  while (added > 0 && threads_ < options_.eagerThreads && belowCapLocked()) {
    ++threads_;
    spawnLocked();
    --added;
  }
  if (added > 0) watch_.notify_one();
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
      if (!queue_.empty() && idle_ > 0 && !wakePending_) {
        wakePending_ = true;
        wake_.notify_one();
      }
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
    wakePending_ = false;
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
    if (!stopping_ && !queue_.empty() && taken_ == seen && idle_ == 0 && belowCapLocked()) {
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
