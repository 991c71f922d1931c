/*
 * Counts running calls under one mutex and holds back a single callback until the count falls
 * below the bound.
 */
#include "rpc/http/detached_calls.h"

#include <utility>

namespace rpc::http {

void DetachedCalls::started() {
  std::lock_guard lock(mutex_);
  ++running_;
}

void DetachedCalls::finished() {
  std::function<void()> next;
  {
    std::lock_guard lock(mutex_);
    if (running_ > 0) --running_;
    if (waiting_ && running_ < bound_) next = std::exchange(waiting_, nullptr);
  }
  // Runs after the lock is released, because the callback may call into this object again and
  // std::mutex is not recursive.
  if (next) next();
}

bool DetachedCalls::whenBelowBound(std::function<void()> next) {
  {
    std::lock_guard lock(mutex_);
    if (running_ >= bound_) {
      waiting_ = std::move(next);
      return true;
    }
  }
  next();
  return false;
}

size_t DetachedCalls::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

}  // namespace rpc::http
