/*
 * Keeps figures in the order they were registered and writes them out as Prometheus text or JSON.
 * Registering appends an entry under the registry's mutex; a reading copies the list under it,
 * lets it go, then runs each entry's callback and formats the result. A section is an entry
 * pointing to a nested registry, read recursively at that place. Counters and histograms are
 * updated through the references handed out, without the mutex, so a reading is not a snapshot of
 * one moment.
 */
#include "metrics/registry.h"

#include <fmt/format.h>

#include <atomic>
#include <cmath>

namespace metrics {

size_t threadStripe() {
  static std::atomic<size_t> next{0};
  // A thread takes its turn on its first call and keeps the stripe for life; with 8 stripes the
  // ninth thread shares stripe 0 with the first.
  thread_local const size_t stripe = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
  return stripe;
}

namespace {

const char* typeName(Type type) {
  switch (type) {
    case Type::Counter:
      return "counter";
    case Type::Gauge:
      return "gauge";
    case Type::Histogram:
      return "histogram";
  }
  return "untyped";
}

// Help texts escape the backslash and the line feed; label values the
// double quote too.
std::string escaped(std::string_view text, bool quote) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

// `{a="x",b="y"}` with `extra` (`le="0.5"`) last; empty without labels.
std::string labelText(const Labels& labels, std::string_view extra = {}) {
  if (labels.empty() && extra.empty()) return {};
  std::string out = "{";
  for (const auto& [name, value] : labels) {
    // A size above 1 means that something already follows the opening brace.
    if (out.size() > 1) out += ',';
    out += fmt::format("{}=\"{}\"", name, escaped(value, true));
  }
  if (!extra.empty()) {
    if (out.size() > 1) out += ',';
    out += extra;
  }
  out += '}';
  return out;
}

void histogramLines(std::string& out, const std::string& name, const Labels& labels,
                    const HistogramReading& h) {
  // The reading holds separate counts but the text format wants running totals: buckets 3, 0, 2
  // come out as 3, 3, 5. The last bucket, beyond the bounds, appears only in the +Inf line, whose
  // h.count is the sum of all buckets.
  uint64_t cumulative = 0;
  for (size_t b = 0; b < kDurationBounds.size(); ++b) {
    cumulative += h.buckets[b];
    out += fmt::format("{}_bucket{} {}\n", name,
                       labelText(labels, fmt::format("le=\"{}\"", kDurationBounds[b])), cumulative);
  }
  out += fmt::format("{}_bucket{} {}\n", name, labelText(labels, "le=\"+Inf\""), h.count);
  const std::string braces = labelText(labels);
  out += fmt::format("{}_sum{} {}\n{}_count{} {}\n", name, braces, prometheusNumber(h.sumSeconds),
                     name, braces, h.count);
}

}  // namespace

Counter& Registry::counter(std::string name, std::string help) {
  std::lock_guard lock(mutex_);
  Counter& c = counters_.emplace_back();
  // The callback refers to the element inside this registry, so it must not run once the registry
  // is gone.
  families_.push_back({std::move(name), std::move(help), Type::Counter,
                       [&c](Samples& s) { s.add({}, c.value()); }, false});
  return c;
}

Histogram& Registry::histogram(std::string name, std::string help) {
  std::lock_guard lock(mutex_);
  Histogram& h = histograms_.emplace_back();
  families_.push_back({std::move(name), std::move(help), Type::Histogram,
                       [&h](Samples& s) { s.add({}, h.reading()); }, false});
  return h;
}

void Registry::gauge(std::string name, std::string help, std::function<double()> read) {
  // family() takes the mutex, which is not recursive, so it must not be held here.
  family(std::move(name), std::move(help), Type::Gauge, [read = std::move(read)](Samples& s) {
    if (double v = read(); !std::isnan(v)) s.add({}, v);
  });
}

void Registry::gauge(std::string name, std::string help, std::string jsonKey,
                     std::function<double()> read) {
  // Copied here and moved only below: the text and the JSON each own a copy and call it
  // separately, so their values may differ.
  gauge(std::move(name), std::move(help), read);
  jsonMember(std::move(jsonKey), [read = std::move(read)]() -> nlohmann::json {
    const double v = read();
    // json() drops a discarded value together with its key, where a null would be shown.
    if (std::isnan(v)) return nlohmann::json(nlohmann::json::value_t::discarded);
    return v;
  });
}

void Registry::family(std::string name, std::string help, Type type,
                      std::function<void(Samples&)> collect, bool headerWhenEmpty) {
  std::lock_guard lock(mutex_);
  families_.push_back(
      {std::move(name), std::move(help), type, std::move(collect), headerWhenEmpty});
}

void Registry::jsonMember(std::string key, std::function<nlohmann::json()> read) {
  std::lock_guard lock(mutex_);
  members_.push_back({std::move(key), std::move(read)});
}

Registry& Registry::section() {
  std::lock_guard lock(mutex_);
  // The unique_ptr keeps the nested registry at one address while sections_ grows, so the pointers
  // in both lists stay valid.
  const Registry& added = *sections_.emplace_back(std::make_unique<Registry>());
  families_.push_back({{}, {}, Type::Gauge, nullptr, false, &added});
  members_.push_back({{}, nullptr, &added});
  return *sections_.back();
}

std::string Registry::prometheus() const {
  // Callbacks run outside the lock: one may take locks of its own owner.
  std::vector<Family> families;
  {
    std::lock_guard lock(mutex_);
    // A family registered while the callbacks run shows at the next reading.
    families = families_;
  }
  std::string out;
  for (const Family& f : families) {
    if (f.section) {
      out += f.section->prometheus();
      continue;
    }
    Samples samples;
    f.collect(samples);
    if (samples.values_.empty() && !f.headerWhenEmpty) continue;
    // A family without help text has no HELP line.
    if (!f.help.empty()) out += fmt::format("# HELP {} {}\n", f.name, escaped(f.help, false));
    out += fmt::format("# TYPE {} {}\n", f.name, typeName(f.type));
    for (const Samples::Sample& s : samples.values_) {
      if (const auto* h = std::get_if<HistogramReading>(&s.value)) {
        histogramLines(out, f.name, s.labels, *h);
      } else if (const auto* n = std::get_if<uint64_t>(&s.value)) {
        out += fmt::format("{}{} {}\n", f.name, labelText(s.labels), *n);
      } else {
        out += fmt::format("{}{} {}\n", f.name, labelText(s.labels),
                           prometheusNumber(std::get<double>(s.value)));
      }
    }
  }
  return out;
}

nlohmann::ordered_json Registry::json() const {
  std::vector<Member> members;
  {
    std::lock_guard lock(mutex_);
    members = members_;
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const Member& m : members) {
    if (m.section) {
      // A local: a range over the items of the temporary would outlive it.
      const nlohmann::ordered_json inner = m.section->json();
      // A key already present keeps its place and takes the later value.
      for (const auto& [key, value] : inner.items()) out[key] = value;
      continue;
    }
    nlohmann::json value = m.read();
    if (!value.is_discarded()) out[m.key] = std::move(value);
  }
  return out;
}

std::string prometheusNumber(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Whole doubles of this size convert to int64_t exactly: 3.0 gives "3", while 1e16 is left to
  // fmt. NaN and the infinities must be gone by now, as casting them is undefined.
  if (v == std::floor(v) && std::fabs(v) < 9.0e15) return std::to_string(static_cast<int64_t>(v));
  return fmt::format("{}", v);
}

nlohmann::json jsonNumber(double v) {
  if (!std::isfinite(v)) return nullptr;
  if (v == std::floor(v) && std::fabs(v) < 9.0e15) return static_cast<int64_t>(v);
  return v;
}

nlohmann::json histogramJson(const HistogramReading& h) {
  // "buckets" has one entry more than "bounds", 19 against 18: the last counts durations over 10
  // seconds. Unlike the text, these counts are not cumulative.
  return {{"count", h.count},
          {"sum", h.sumSeconds},
          {"bounds", kDurationBounds},
          {"buckets", h.buckets}};
}

}  // namespace metrics
