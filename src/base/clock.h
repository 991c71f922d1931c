// The two readings of time the service takes.
#pragma once

#include <chrono>
#include <cstdint>

namespace base {

// Nanoseconds since the Unix epoch by the wall clock: for what peers or
// people read (a call's read time, published figures). It may step.
inline int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Nanoseconds of a clock that never steps, from an arbitrary origin: only
// the difference of two readings means anything.
inline int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace base
