// A registry of figures and the two ways they are read: the Prometheus text
// exposition format (0.0.4) and JSON.
//
// Each figure is a family: a name, a help text, a type, and the samples it
// has at a reading, each with its labels. The registry owns plain counters
// and histograms; a gauge, or a family whose label sets are known only when
// it is read, is a callback its owner registers:
//
//   metrics::Registry figures;
//   metrics::Counter& ticks = figures.counter("upkeep_ticks_total", "Upkeep ticks.");
//   figures.gauge("queued_calls", "Calls waiting.", [&pool] { return double(pool.queued()); });
//   ticks.add();
//   std::string text = figures.prometheus();
//
// JSON readers (/debug/vars) know a shape of their own, so a family does not
// appear in JSON by itself: an owner adds a JSON member, built from the same
// figures, under a key.
//
// Registering is for start-up (it takes a lock); counting on a registered
// counter or histogram is lock-free; reading calls every callback.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "metrics/histogram.h"

namespace metrics {

// Label names and values of one sample, in the order they are written.
using Labels = std::vector<std::pair<std::string, std::string>>;

enum class Type { Counter, Gauge, Histogram };

class Counter {
 public:
  void add(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// A duration histogram with the buckets of kDurationBounds.
class Histogram {
 public:
  void observe(std::chrono::nanoseconds took) { timed_.record(0, took); }
  HistogramReading reading() const { return timed_.histogram(); }

 private:
  Timed<1> timed_;
};

// What a family's callback writes its samples into at a reading.
class Samples {
 public:
  // A count, written as the exact integer.
  void add(Labels labels, uint64_t value) { values_.push_back({std::move(labels), value}); }
  // A measure.
  void add(Labels labels, double value) { values_.push_back({std::move(labels), value}); }
  void add(Labels labels, const HistogramReading& reading) {
    values_.push_back({std::move(labels), reading});
  }

 private:
  friend class Registry;
  struct Sample {
    Labels labels;
    std::variant<uint64_t, double, HistogramReading> value;
  };
  std::vector<Sample> values_;
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // A counter without labels, owned by the registry; the reference stays
  // valid as long as the registry.
  Counter& counter(std::string name, std::string help);
  // A histogram without labels, owned by the registry.
  Histogram& histogram(std::string name, std::string help);
  // A gauge read by `read` at each reading; a NaN leaves it out.
  void gauge(std::string name, std::string help, std::function<double()> read);
  // The same, also read as the JSON member `jsonKey` (left out on a NaN).
  void gauge(std::string name, std::string help, std::string jsonKey, std::function<double()> read);
  // A family whose samples `collect` writes at each reading. Without
  // samples it is left out, unless `headerWhenEmpty` (so that a reader sees
  // the family exists before anything was counted).
  void family(std::string name, std::string help, Type type, std::function<void(Samples&)> collect,
              bool headerWhenEmpty = false);
  // A member of the JSON reading, in the order added; left out when `read`
  // returns a discarded value (a figure not known now).
  void jsonMember(std::string key, std::function<nlohmann::json()> read);
  // A registry read in place within this one: its families and members,
  // registered later, read at this point, before those registered here
  // after it. For an owner built after the owners of figures that follow
  // its own (the server's worker pool between the engine's gauges). Valid
  // as long as this registry.
  Registry& section();

  // Every family, in the order registered, as Prometheus text.
  std::string prometheus() const;
  // Every JSON member, in the order added.
  nlohmann::ordered_json json() const;

 private:
  struct Family {
    std::string name;
    std::string help;
    Type type;
    std::function<void(Samples&)> collect;
    bool headerWhenEmpty;
    const Registry* section = nullptr;  // read in place of this entry
  };
  struct Member {
    std::string key;
    std::function<nlohmann::json()> read;
    const Registry* section = nullptr;
  };

  mutable std::mutex mutex_;  // guards the lists, not the figures
  std::vector<Family> families_;
  std::vector<Member> members_;
  std::deque<Counter> counters_;  // a deque: references stay valid as it grows
  std::deque<Histogram> histograms_;
  std::vector<std::unique_ptr<Registry>> sections_;
};

// A number as Prometheus text reads it: integers without a point, NaN and
// the infinities by their names.
std::string prometheusNumber(double v);
// A number for JSON: integral values as integers, non-finite ones as null.
nlohmann::json jsonNumber(double v);
// A duration histogram for JSON: count, sum, bounds and buckets.
nlohmann::json histogramJson(const HistogramReading& h);

}  // namespace metrics
