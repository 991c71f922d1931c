/*
 * Computes average rates: a meter's total count divided by the seconds since its creation. Marking
 * and refreshing both end in refreshAt(), which stores the rate for readers to load. The registry
 * maps names to shared meters under a reader-writer lock.
 */
#include "registry/plugin/meter.h"

#include <mutex>

namespace registry {
namespace {

class SteadyClock final : public MeterClock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    return std::chrono::steady_clock::now();
  }
};

}  // namespace

std::shared_ptr<const MeterClock> steadyMeterClock() {
  static const auto clock = std::make_shared<const SteadyClock>();
  return clock;
}

// Relies on the order in which the members are declared: clock_ must be set before start_ reads
// it, and start_ before lastRefresh_. The clock must not be null.
Meter::Meter(std::shared_ptr<const MeterClock> clock)
    : clock_(std::move(clock)),
      start_(clock_->now()),
      lastRefresh_(start_.time_since_epoch().count()) {}

void Meter::mark(int64_t n) {
  count_.fetch_add(n, std::memory_order_relaxed);
  refresh();
}

void Meter::refresh() {
  refreshAt(clock_->now());
}

void Meter::refreshAt(std::chrono::steady_clock::time_point now) {
  lastRefresh_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  const std::chrono::duration<double> elapsed = now - start_;
  // A meter read in the instant of its creation has no rate yet.
  if (elapsed.count() <= 0) return;
  // 30 events in 10 seconds give 3.0; with no more events, a refresh at 20 seconds gives 1.5.
  rate_.store(static_cast<double>(count()) / elapsed.count(), std::memory_order_relaxed);
}

void Meter::refreshIfDue() {
  const auto now = clock_->now();
  const std::chrono::steady_clock::time_point last(
      std::chrono::steady_clock::duration(lastRefresh_.load(std::memory_order_relaxed)));
  if (now - last >= kMeterRefreshInterval) refreshAt(now);
}

MetricsRegistry::MetricsRegistry(std::shared_ptr<const MeterClock> clock)
    : clock_(std::move(clock)) {}

std::shared_ptr<Meter> MetricsRegistry::meter(std::string_view name) {
  {
    std::shared_lock lock(mutex_);
    if (auto it = meters_.find(name); it != meters_.end()) return it->second;
  }
  std::shared_ptr<Meter> created;
  {
    std::unique_lock lock(mutex_);
    // Another thread may have created it between the two locks.
    if (auto it = meters_.find(name); it != meters_.end()) return it->second;
    // The meter's time starts here, at the first lookup of its name, not when the registry was
    // made.
    created = std::make_shared<Meter>(clock_);
    meters_.emplace(std::string(name), created);
  }
  return created;
}

void MetricsRegistry::refreshAll() {
  // A shared lock is enough: it guards the map, while a refresh writes only the meter's atomics.
  std::shared_lock lock(mutex_);
  for (const auto& [name, meter] : meters_) meter->refresh();
}

std::map<std::string, double> MetricsRegistry::rates() const {
  std::map<std::string, double> out;
  std::shared_lock lock(mutex_);
  for (const auto& [name, meter] : meters_) {
    meter->refreshIfDue();
    out.emplace(name, meter->rateMean());
  }
  return out;
}

}  // namespace registry
