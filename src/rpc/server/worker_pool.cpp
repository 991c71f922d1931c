#include "rpc/server/worker_pool.h"

#include <thread>

#include "rpc/console/console.h"

namespace rpc {

WorkerPool::WorkerPool(std::chrono::milliseconds idleTimeout) : idleTimeout_(idleTimeout) {}

WorkerPool::~WorkerPool() {
  drain();
}

void WorkerPool::drain() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  allDone_.wait(lock, [this] { return threads_ == 0; });
  stopping_ = false;
}

void WorkerPool::submit(Task task) {
  {
    std::lock_guard lock(mutex_);
    if (idle_ > 0) {
      --idle_;
      queue_.push_back(std::move(task));
      wake_.notify_one();
      return;
    }
    ++threads_;
  }
  auto* pending = new Task(std::move(task));
  try {
    std::thread([this, pending] {
      Task first(std::move(*pending));
      delete pending;
      workerLoop(std::move(first));
    }).detach();
  } catch (const std::system_error& e) {
    // No thread to be had: run the call here rather than drop it.
    console::errorf("rpc: cannot start a worker: %s", e.what());
    {
      std::lock_guard lock(mutex_);
      --threads_;
    }
    Task first(std::move(*pending));
    delete pending;
    first();
  }
}

void WorkerPool::workerLoop(Task task) {
  for (;;) {
    task();
    task = nullptr;
    std::unique_lock lock(mutex_);
    ++idle_;
    bool timedOut = false;
    while (queue_.empty() && !stopping_ && !timedOut) {
      timedOut = wake_.wait_for(lock, idleTimeout_) == std::cv_status::timeout;
    }
    if (queue_.empty()) {
      --idle_;
      if (--threads_ == 0) allDone_.notify_all();
      return;  // nothing of this object is touched once the lock is released
    }
    task = std::move(queue_.front());
    queue_.pop_front();
  }
}

size_t WorkerPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

size_t WorkerPool::idleThreads() const {
  std::lock_guard lock(mutex_);
  return idle_ + queue_.size();
}

}  // namespace rpc
