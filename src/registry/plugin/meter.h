// Named event meters: how often something happens per second, on average,
// since the meter was created.
//
// Marking is lock-free (atomic count, atomic rate), so the hooks on the call
// and connection paths stay cheap. Besides every mark, a reader recomputes
// a rate last computed 5 seconds or more before (refreshIfDue), so that an
// idle meter's rate still falls, with no thread of its own.
//
//   auto metrics = std::make_shared<registry::MetricsRegistry>();
//   metrics->mark("calls");
//   double perSecond = metrics->meter("calls")->rateMean();
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace registry {

// How old a rate may be before a reader recomputes it.
inline constexpr std::chrono::seconds kMeterRefreshInterval{5};

// The time source of meters; tests supply a manual one.
class MeterClock {
 public:
  virtual ~MeterClock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
};

// The steady clock, shared by every meter that is not given another.
std::shared_ptr<const MeterClock> steadyMeterClock();

class Meter {
 public:
  explicit Meter(std::shared_ptr<const MeterClock> clock = steadyMeterClock());
  Meter(const Meter&) = delete;
  Meter& operator=(const Meter&) = delete;

  // Adds n events and recomputes the rate.
  void mark(int64_t n);
  int64_t count() const { return count_.load(std::memory_order_relaxed); }
  // Events per second since creation, as last computed; 0 before the first
  // computation.
  double rateMean() const { return rate_.load(std::memory_order_relaxed); }
  // Recomputes the rate from the count and the time since creation.
  void refresh();
  // refresh() when the rate was last computed kMeterRefreshInterval or
  // more before: what readers call.
  void refreshIfDue();

 private:
  std::shared_ptr<const MeterClock> clock_;
  const std::chrono::steady_clock::time_point start_;
  std::atomic<int64_t> count_{0};
  std::atomic<double> rate_{0.0};
  std::atomic<std::chrono::steady_clock::rep> lastRefresh_;

  void refreshAt(std::chrono::steady_clock::time_point now);
};

// A set of meters by name, at most one per name.
class MetricsRegistry {
 public:
  explicit MetricsRegistry(std::shared_ptr<const MeterClock> clock = steadyMeterClock());

  // The meter named `name`, created on first lookup.
  std::shared_ptr<Meter> meter(std::string_view name);
  // Marks n events on the meter named `name`.
  void mark(std::string_view name, int64_t n = 1) { meter(name)->mark(n); }
  // Every meter's rate, by name (recomputed when due).
  std::map<std::string, double> rates() const;
  // Recomputes the rate of every meter, now.
  void refreshAll();

 private:
  std::shared_ptr<const MeterClock> clock_;
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<Meter>, std::less<>> meters_;
};

}  // namespace registry
