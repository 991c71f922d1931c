#pragma once

#include "clock.h"

namespace devreg::testing {

// Time stands still until advance() is called, so tests decide when deadlines pass.
class ManualClock final : public Clock {
 public:
  TimePoint now() const override { return now_; }
  void advance(Nanos d) { now_ += d; }

 private:
  TimePoint now_ = TimePoint{} + std::chrono::hours(1);
};

}  // namespace devreg::testing
