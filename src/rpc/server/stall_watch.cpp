/*
 * A watch thread wakes twice per bound, compares the start time stamped in each mark with the
 * clock, and logs a stretch that has reached the bound. The mutex covers the list of marks and the
 * stop flag; the stamps are atomics, so entering or leaving calls takes no lock.
 */
#include "rpc/server/stall_watch.h"

#include <system_error>

#include "base/clock.h"
#include "base/console.h"

namespace rpc {

void StallWatch::Mark::enter() {
  since_.store(base::steadyNanos(), std::memory_order_relaxed);
}

StallWatch::StallWatch(std::chrono::milliseconds bound) : bound_(bound) {}

StallWatch::~StallWatch() {
  stop();
}

StallWatch::Mark& StallWatch::add() {
  std::lock_guard lock(mutex_);
  return marks_.emplace_back();
}

bool StallWatch::start() {
  if (bound_.count() <= 0) return true;
  try {
    thread_ = std::thread([this] { watchLoop(); });
    return true;
  } catch (const std::system_error& e) {
    console::errorf("rpc: cannot start the stall watch: %s", e.what());
    return false;
  }
}

void StallWatch::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    cv_.notify_all();
  }
  // Joined with the mutex released, as the loop needs it to see stopping_ and end.
  if (thread_.joinable()) thread_.join();
}

void StallWatch::watchLoop() {
  const int64_t bound = std::chrono::nanoseconds(bound_).count();
  std::unique_lock lock(mutex_);
  while (!cv_.wait_for(lock, bound_ / 2, [this] { return stopping_; })) {
    const int64_t now = base::steadyNanos();
    for (Mark& m : marks_) {
      const int64_t since = m.since_.load(std::memory_order_relaxed);
      // The start time identifies a stretch: with a bound of 100 ms, one begun at 5 s is logged at
      // the first look from 5.1 s on, then skipped.
      if (since == 0 || now - since < bound || since == m.reported_) continue;
      m.reported_ = since;
      ++reported_;
      const std::string* method = m.method_.load(std::memory_order_acquire);
      console::warnf(
          "rpc: an I/O thread has been inside calls in place for %dms (method %s); its other "
          "connections wait. A method that may block must be registered as such",
          (now - since) / 1'000'000, method ? *method : std::string("?"));
    }
  }
}

}  // namespace rpc
