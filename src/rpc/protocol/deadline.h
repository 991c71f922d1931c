// Deadlines from the waits callers name, for the client's calls and the
// server's reading of the caller's remaining time.
//
//   auto deadline = protocol::deadlineAfter(std::chrono::steady_clock::now(), wait);
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace rpc::protocol {

// Waits are capped here (about 34 years, as good as no limit): the steady
// clock counts 64-bit nanoseconds, so a wait of 2^63 ns or more (a
// configured timeout, or a peer's remaining time) would otherwise wrap the
// deadline into the past or the far future.
inline constexpr std::chrono::milliseconds kLongestWait{int64_t{1} << 40};

// `now` plus `wait`, the wait held within kLongestWait either way (a
// negative wait gives a deadline that has already passed).
template <class TimePoint>
TimePoint deadlineAfter(TimePoint now, std::chrono::milliseconds wait) {
  return now + std::clamp(wait, -kLongestWait, kLongestWait);
}

}  // namespace rpc::protocol
