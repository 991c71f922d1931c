// A latency histogram with fixed buckets, counted without locks.
//
// Marks go to one of a few stripes picked per thread, each on cache lines of
// its own, so that workers on different cores do not fight over one counter;
// a reading adds the stripes up.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace metrics {

// Upper bounds of the buckets, in nanoseconds and in seconds; a last bucket
// takes the rest. Calls served from memory take microseconds, pushes over
// the network milliseconds to seconds. (A bound in seconds is the nearest
// double to the decimal, as its literal would be: the division rounds once.)
inline constexpr std::array<int64_t, 18> kDurationBoundsNanos = {
    5'000,      10'000,      25'000,      50'000,        100'000,       250'000,
    500'000,    1'000'000,   2'500'000,   5'000'000,     10'000'000,    25'000'000,
    50'000'000, 100'000'000, 250'000'000, 1'000'000'000, 2'500'000'000, 10'000'000'000};
inline constexpr std::array<double, kDurationBoundsNanos.size()> kDurationBounds = [] {
  std::array<double, kDurationBoundsNanos.size()> out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = double(kDurationBoundsNanos[i]) / 1e9;
  return out;
}();
inline constexpr size_t kBucketCount = kDurationBounds.size() + 1;
inline constexpr size_t kStripes = 8;

// Stripe of the calling thread: threads take them in turn.
size_t threadStripe();

struct HistogramReading {
  std::array<uint64_t, kBucketCount> buckets{};  // per bucket, not cumulative
  uint64_t count = 0;
  double sumSeconds = 0;
};

// A histogram plus, per stripe, counters of outcomes (ok / error and the
// like) that the owner names.
template <size_t Outcomes>
class Timed {
 public:
  void record(size_t outcome, std::chrono::nanoseconds took) {
    Stripe& s = stripes_[threadStripe()];
    const int64_t ns = took.count() < 0 ? 0 : took.count();
    size_t b = 0;
    while (b < kDurationBoundsNanos.size() && ns > kDurationBoundsNanos[b]) ++b;
    s.outcomes[outcome].fetch_add(1, std::memory_order_relaxed);
    s.buckets[b].fetch_add(1, std::memory_order_relaxed);
    s.sumNanos.fetch_add(uint64_t(ns), std::memory_order_relaxed);
  }
  // Counts an outcome that has no duration.
  void count(size_t outcome) {
    stripes_[threadStripe()].outcomes[outcome].fetch_add(1, std::memory_order_relaxed);
  }

  uint64_t outcome(size_t i) const {
    uint64_t n = 0;
    for (const Stripe& s : stripes_) n += s.outcomes[i].load(std::memory_order_relaxed);
    return n;
  }
  HistogramReading histogram() const {
    HistogramReading r;
    uint64_t nanos = 0;
    for (const Stripe& s : stripes_) {
      for (size_t b = 0; b < kBucketCount; ++b) {
        r.buckets[b] += s.buckets[b].load(std::memory_order_relaxed);
      }
      nanos += s.sumNanos.load(std::memory_order_relaxed);
    }
    for (uint64_t n : r.buckets) r.count += n;
    r.sumSeconds = double(nanos) / 1e9;
    return r;
  }

 private:
  // The counters and the sum come first, then the buckets from the shortest
  // up: a call that lands in one of the first buckets touches one cache line.
  struct alignas(64) Stripe {
    std::array<std::atomic<uint64_t>, Outcomes> outcomes{};
    std::atomic<uint64_t> sumNanos{0};
    std::array<std::atomic<uint64_t>, kBucketCount> buckets{};
  };
  std::array<Stripe, kStripes> stripes_;
};

}  // namespace metrics
