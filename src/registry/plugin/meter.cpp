#include "registry/plugin/meter.h"

#include <mutex>
#include <vector>

namespace registry {
namespace {

class SteadyClock final : public MeterClock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    return std::chrono::steady_clock::now();
  }
};

// Keeps weak references to every meter of the process, for
// refreshAllMeters. Never destroyed: a meter may be created while the
// process exits.
class Refresher {
 public:
  void track(const std::shared_ptr<Meter>& meter) {
    std::lock_guard lock(mutex_);
    std::erase_if(meters_, [](const std::weak_ptr<Meter>& m) { return m.expired(); });
    meters_.push_back(meter);
  }

  void refreshAll() {
    std::vector<std::shared_ptr<Meter>> live;
    {
      std::lock_guard lock(mutex_);
      for (const auto& m : meters_) {
        if (auto meter = m.lock()) live.push_back(std::move(meter));
      }
    }
    for (const auto& meter : live) meter->refresh();
  }

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<Meter>> meters_;
};

Refresher& refresher() {
  static Refresher* instance = new Refresher;
  return *instance;
}

}  // namespace

std::shared_ptr<const MeterClock> steadyMeterClock() {
  static const auto clock = std::make_shared<const SteadyClock>();
  return clock;
}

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
  rate_.store(static_cast<double>(count()) / elapsed.count(), std::memory_order_relaxed);
}

void Meter::refreshIfDue() {
  const auto now = clock_->now();
  const std::chrono::steady_clock::time_point last(
      std::chrono::steady_clock::duration(lastRefresh_.load(std::memory_order_relaxed)));
  if (now - last >= kMeterRefreshInterval) refreshAt(now);
}

void refreshAllMeters() {
  refresher().refreshAll();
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
    created = std::make_shared<Meter>(clock_);
    meters_.emplace(std::string(name), created);
  }
  refresher().track(created);
  return created;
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
