// Lets a kind of log line through at most once per interval, however often
// its event happens. A peer can cause some events on every connection it
// opens (a frame that cannot be read, one declared too large): without a
// bound, a flood of such connections writes a line each and fills the log.
// The events themselves are counted elsewhere every time (metrics); the
// line that gets through says how many were held back before it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/clock.h"

namespace rpc {

class LineThrottle {
 public:
  explicit constexpr LineThrottle(std::chrono::nanoseconds interval)
      : interval_(interval.count()) {}

  // True when a line may be written now; `held` is then the number of
  // lines held back since the last one written. Any thread.
  bool admit(uint64_t& held) {
    const int64_t now = base::steadyNanos();
    int64_t last = last_.load(std::memory_order_relaxed);
    if ((written_.load(std::memory_order_relaxed) && now - last < interval_) ||
        !last_.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
      held_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    written_.store(true, std::memory_order_relaxed);
    held = held_.exchange(0, std::memory_order_relaxed);
    return true;
  }

 private:
  const int64_t interval_;
  std::atomic<bool> written_{false};
  std::atomic<int64_t> last_{0};
  std::atomic<uint64_t> held_{0};
};

}  // namespace rpc
