// Time source for the store, sessions and agent checks. Production uses the
// steady clock; tests drive a manual one so that expiry needs no sleeping.
#pragma once

#include <chrono>

namespace devreg {

using TimePoint = std::chrono::steady_clock::time_point;
using Nanos = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
};

class SteadyClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace devreg
