// When the upkeep ticks: every interval after its start, with the ticks that
// fell due while the previous tick's work was running merged into one.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace registry {

class TickSchedule {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  TickSchedule(TimePoint start, std::chrono::nanoseconds interval)
      : start_(start), interval_(interval) {}

  // The next tick's due time.
  TimePoint nextDue() const { return start_ + interval_ * (fired_ + 1); }

  // Records a tick taken at `now` (no earlier than nextDue()): every due time
  // up to `now` is covered by it.
  void fire(TimePoint now) {
    const int64_t passed = (now - start_) / interval_;
    fired_ = std::max(fired_ + 1, passed);
  }

 private:
  TimePoint start_;
  std::chrono::nanoseconds interval_;
  int64_t fired_ = 0;
};

}  // namespace registry
