#include "metrics/figures.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string_view>

#include "metrics/histogram.h"
#include "metrics/limits.h"

namespace metrics {

size_t threadStripe() {
  static std::atomic<size_t> next{0};
  thread_local const size_t stripe = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
  return stripe;
}

namespace {

enum CallOutcome : size_t { kOk, kError };

struct MethodFigures {
  std::string service;
  std::string method;
  std::array<Timed<2>, kDoorCount> doors;
};

// The declared methods. A table is never changed once published: a
// declaration publishes a new one, and the old ones stay (they are few and
// small) so that a reader never sees one freed.
struct MethodTable {
  std::map<std::string, std::map<std::string, MethodFigures*, std::less<>>, std::less<>> byService;
  std::vector<MethodFigures*> all;  // in declaration order, kUnregistered first
};

struct Counters {
  std::array<std::atomic<int64_t>, kDoorCount> open{};
  std::array<std::atomic<uint64_t>, kDoorCount> accepted{};
  std::array<std::atomic<uint64_t>, kDoorCount> refused{};
  std::array<std::atomic<uint64_t>, 2> notifications{};  // accepted, offline
  Timed<3> pushes;                                       // PushOutcome order
  std::atomic<uint64_t> upkeepTicks{0};
  std::atomic<uint64_t> upkeepFailures{0};
  std::array<std::atomic<uint64_t>, std::size(kSubscriberDropReasons)> subscriberDrops{};
  std::atomic<uint64_t> engineLosses{0};
};

struct RedisCounts {
  std::atomic<uint64_t> ok{0};
  std::atomic<uint64_t> error{0};
};

struct State {
  std::mutex declareMutex;
  std::vector<std::unique_ptr<MethodFigures>> methods;
  std::vector<std::unique_ptr<MethodTable>> tables;
  std::atomic<const MethodTable*> table{nullptr};
  MethodFigures* unregistered = nullptr;

  Counters counters;

  std::mutex gaugeMutex;
  std::map<Gauge, std::function<double()>> gauges;

  std::shared_mutex redisMutex;
  std::map<std::string, std::unique_ptr<RedisCounts>, std::less<>> redis;

  State() {
    methods.push_back(std::make_unique<MethodFigures>());
    unregistered = methods.back().get();
    unregistered->service = kUnregistered;
    unregistered->method = kUnregistered;
    auto first = std::make_unique<MethodTable>();
    first->all.push_back(unregistered);
    table.store(first.get());
    tables.push_back(std::move(first));
  }
};

// Never destroyed: hooks may still run on other threads while the process
// exits.
State& state() {
  static State* s = new State;
  return *s;
}

bool readEnabled() {
  const char* v = std::getenv("NF_FIGURES");
  if (!v) return true;
  std::string_view s(v);
  return !(s == "off" || s == "0" || s == "false" || s == "no");
}

MethodFigures& figuresOf(std::string_view service, std::string_view method) {
  State& s = state();
  const MethodTable* t = s.table.load(std::memory_order_acquire);
  if (auto svc = t->byService.find(service); svc != t->byService.end()) {
    if (auto m = svc->second.find(method); m != svc->second.end()) return *m->second;
  }
  return *s.unregistered;
}

// ---- Prometheus text ----

std::string labelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string number(double v) {
  return fmt::format("{}", v);
}

void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// `labels` is empty or "a=\"x\",b=\"y\"".
void histogramLines(std::string& out, std::string_view name, const std::string& labels,
                    const HistogramReading& h) {
  const std::string sep = labels.empty() ? "" : ",";
  uint64_t cumulative = 0;
  for (size_t b = 0; b < kDurationBounds.size(); ++b) {
    cumulative += h.buckets[b];
    out += fmt::format("{}_bucket{{{}{}le=\"{}\"}} {}\n", name, labels, sep,
                       number(kDurationBounds[b]), cumulative);
  }
  out += fmt::format("{}_bucket{{{}{}le=\"+Inf\"}} {}\n", name, labels, sep, h.count);
  const std::string braces = labels.empty() ? "" : "{" + labels + "}";
  out += fmt::format("{}_sum{} {}\n{}_count{} {}\n", name, braces, number(h.sumSeconds), name,
                     braces, h.count);
}

nlohmann::json histogramJson(const HistogramReading& h) {
  return {{"count", h.count},
          {"sum", h.sumSeconds},
          {"bounds", kDurationBounds},
          {"buckets", h.buckets}};
}

std::map<Gauge, double> readGauges() {
  std::map<Gauge, std::function<double()>> sources;
  {
    std::lock_guard lock(state().gaugeMutex);
    sources = state().gauges;
  }
  std::map<Gauge, double> out;
  for (const auto& [gauge, source] : sources) {
    double v = source();
    if (!std::isnan(v)) out[gauge] = v;
  }
  return out;
}

struct GaugeInfo {
  Gauge gauge;
  const char* metric;
  const char* help;
};
constexpr std::array<GaugeInfo, 5> kGaugeInfo = {{
    {Gauge::Subscribers, "notification_subscribers", "Services subscribed to notifications."},
    {Gauge::OnlineUsers, "notification_online_users", "Users online now."},
    {Gauge::WorkerThreads, "notification_worker_threads",
     "Threads of the call worker pool, busy or idle."},
    {Gauge::QueuedCalls, "notification_worker_queued_calls", "Calls waiting for a worker thread."},
    {Gauge::EngineUp, "notification_engine_up",
     "1 when the state engine answers, 0 when it does not (the counts are then left out)."},
}};

}  // namespace

bool enabled() {
  static const bool on = readEnabled();
  return on;
}

void declareMethods(std::string_view service, const std::vector<std::string>& methods) {
  State& s = state();
  std::lock_guard lock(s.declareMutex);
  auto next = std::make_unique<MethodTable>(*s.table.load(std::memory_order_relaxed));
  auto& byMethod = next->byService[std::string(service)];
  for (const std::string& m : methods) {
    if (byMethod.contains(m)) continue;
    s.methods.push_back(std::make_unique<MethodFigures>());
    MethodFigures* f = s.methods.back().get();
    f->service = std::string(service);
    f->method = m;
    byMethod.emplace(m, f);
    next->all.push_back(f);
  }
  s.table.store(next.get(), std::memory_order_release);
  s.tables.push_back(std::move(next));
}

void CallTimer::done(Door door, std::string_view service, std::string_view method, bool ok) const {
  if (!enabled()) return;
  figuresOf(service, method).doors[size_t(door)].record(ok ? kOk : kError, Clock::now() - started_);
}

void connectionOpened(Door door) {
  if (!enabled()) return;
  Counters& c = state().counters;
  c.accepted[size_t(door)].fetch_add(1, std::memory_order_relaxed);
  c.open[size_t(door)].fetch_add(1, std::memory_order_relaxed);
}

void connectionClosed(Door door) {
  if (enabled()) state().counters.open[size_t(door)].fetch_sub(1, std::memory_order_relaxed);
}

void callRefused(Door door) {
  if (enabled()) state().counters.refused[size_t(door)].fetch_add(1, std::memory_order_relaxed);
}

void notificationPosted(bool accepted) {
  if (!enabled()) return;
  state().counters.notifications[accepted ? 0 : 1].fetch_add(1, std::memory_order_relaxed);
}

void pushDone(PushOutcome outcome, Clock::duration took) {
  if (!enabled()) return;
  state().counters.pushes.record(size_t(outcome),
                                 std::chrono::duration_cast<std::chrono::nanoseconds>(took));
}

void subscriberDropped(std::string_view reason) {
  if (!enabled()) return;
  size_t i = 0;
  while (i + 1 < std::size(kSubscriberDropReasons) && kSubscriberDropReasons[i] != reason) ++i;
  state().counters.subscriberDrops[i].fetch_add(1, std::memory_order_relaxed);
}

void upkeepTicked(bool failed) {
  if (!enabled()) return;
  Counters& c = state().counters;
  c.upkeepTicks.fetch_add(1, std::memory_order_relaxed);
  if (failed) c.upkeepFailures.fetch_add(1, std::memory_order_relaxed);
}

void engineStateLost() {
  if (enabled()) state().counters.engineLosses.fetch_add(1, std::memory_order_relaxed);
}

void setGaugeSource(Gauge gauge, std::function<double()> source) {
  std::lock_guard lock(state().gaugeMutex);
  if (source) {
    state().gauges[gauge] = std::move(source);
  } else {
    state().gauges.erase(gauge);
  }
}

void redisCommand(std::string_view command, bool ok) {
  if (!enabled()) return;
  State& s = state();
  RedisCounts* counts = nullptr;
  {
    std::shared_lock lock(s.redisMutex);
    if (auto it = s.redis.find(command); it != s.redis.end()) counts = it->second.get();
  }
  if (!counts) {
    std::unique_lock lock(s.redisMutex);
    std::string_view name = s.redis.size() < kMaxRedisCommands ? command : "other";
    auto it = s.redis.find(name);
    if (it == s.redis.end()) {
      it = s.redis.emplace(std::string(name), std::make_unique<RedisCounts>()).first;
    }
    counts = it->second.get();
  }
  (ok ? counts->ok : counts->error).fetch_add(1, std::memory_order_relaxed);
}

namespace {

// Only the limits that were hit have a series, so that a quiet service
// shows one line per family.
void limitLines(std::string& out) {
  header(out, "notification_limit_hits_total", "counter",
         "Limits applied to peers, by door (or monitor) and limit.");
  for (size_t site = 0; site < kSiteCount; ++site) {
    for (size_t l = 0; l < kLimitCount; ++l) {
      uint64_t n = limitHits(Site(site), Limit(l));
      if (n == 0) continue;
      out += fmt::format("notification_limit_hits_total{{door=\"{}\",limit=\"{}\"}} {}\n",
                         kSiteNames[site], kLimitNames[l], n);
    }
  }
  header(out, "notification_handler_failures_total", "counter",
         "Handlers that threw; their connection was closed and serving went on.");
  for (size_t site = 0; site < kSiteCount; ++site) {
    out += fmt::format("notification_handler_failures_total{{door=\"{}\"}} {}\n", kSiteNames[site],
                       handlerFailures(Site(site)));
  }
}

nlohmann::json limitsJson() {
  nlohmann::json j = nlohmann::json::object();
  for (size_t site = 0; site < kSiteCount; ++site) {
    nlohmann::json one = {{"handler_failures", handlerFailures(Site(site))}};
    for (size_t l = 0; l < kLimitCount; ++l) one[kLimitNames[l]] = limitHits(Site(site), Limit(l));
    j[kSiteNames[site]] = std::move(one);
  }
  return j;
}

}  // namespace

std::string renderPrometheus() {
  if (!enabled()) return {};
  State& s = state();
  const MethodTable* t = s.table.load(std::memory_order_acquire);
  std::string out;

  header(out, "notification_calls_total", "counter",
         "Calls served, by door, service, method and outcome.");
  for (const MethodFigures* m : t->all) {
    for (size_t d = 0; d < kDoorCount; ++d) {
      for (size_t o : {kOk, kError}) {
        out += fmt::format(
            "notification_calls_total{{door=\"{}\",service=\"{}\",method=\"{}\",outcome=\"{}\"}} "
            "{}\n",
            kDoorNames[d], labelValue(m->service), labelValue(m->method), o == kOk ? "ok" : "error",
            m->doors[d].outcome(o));
      }
    }
  }
  header(out, "notification_call_duration_seconds", "histogram",
         "Time from the start of the call step to its reply, by door, service and method.");
  for (const MethodFigures* m : t->all) {
    for (size_t d = 0; d < kDoorCount; ++d) {
      histogramLines(out, "notification_call_duration_seconds",
                     fmt::format("door=\"{}\",service=\"{}\",method=\"{}\"", kDoorNames[d],
                                 labelValue(m->service), labelValue(m->method)),
                     m->doors[d].histogram());
    }
  }

  const Counters& c = s.counters;
  header(out, "notification_connections", "gauge", "Connections open now, by door.");
  for (size_t d = 0; d < kDoorCount; ++d) {
    out += fmt::format("notification_connections{{door=\"{}\"}} {}\n", kDoorNames[d],
                       c.open[d].load(std::memory_order_relaxed));
  }
  header(out, "notification_connections_accepted_total", "counter",
         "Connections accepted, by door.");
  for (size_t d = 0; d < kDoorCount; ++d) {
    out += fmt::format("notification_connections_accepted_total{{door=\"{}\"}} {}\n", kDoorNames[d],
                       c.accepted[d].load(std::memory_order_relaxed));
  }
  header(out, "notification_notifications_total", "counter",
         "Notifications posted: accepted (user online, or everybody) or offline (dropped).");
  out += fmt::format("notification_notifications_total{{outcome=\"accepted\"}} {}\n",
                     c.notifications[0].load(std::memory_order_relaxed));
  out += fmt::format("notification_notifications_total{{outcome=\"offline\"}} {}\n",
                     c.notifications[1].load(std::memory_order_relaxed));
  header(out, "notification_pushes_total", "counter",
         "Pushes to subscribers, by outcome: ok, failed or deadline (ran out of time).");
  constexpr std::array<const char*, 3> kPushNames = {"ok", "failed", "deadline"};
  for (size_t o = 0; o < kPushNames.size(); ++o) {
    out += fmt::format("notification_pushes_total{{outcome=\"{}\"}} {}\n", kPushNames[o],
                       c.pushes.outcome(o));
  }
  header(out, "notification_push_duration_seconds", "histogram",
         "Time of one push to a subscriber, whatever its outcome.");
  histogramLines(out, "notification_push_duration_seconds", "", c.pushes.histogram());

  header(out, "notification_subscribers_dropped_total", "counter",
         "Subscribers dropped from the list, by reason.");
  for (size_t r = 0; r < std::size(kSubscriberDropReasons); ++r) {
    out += fmt::format("notification_subscribers_dropped_total{{reason=\"{}\"}} {}\n",
                       kSubscriberDropReasons[r],
                       c.subscriberDrops[r].load(std::memory_order_relaxed));
  }
  header(out, "notification_calls_refused_total", "counter",
         "Calls refused before any method ran, for want of the right token.");
  for (size_t d = 0; d < kDoorCount; ++d) {
    out += fmt::format("notification_calls_refused_total{{door=\"{}\"}} {}\n", kDoorNames[d],
                       c.refused[d].load(std::memory_order_relaxed));
  }

  header(out, "notification_registry_upkeep_ticks_total", "counter",
         "Registry upkeep ticks (instance entries refreshed).");
  out += fmt::format("notification_registry_upkeep_ticks_total {}\n",
                     c.upkeepTicks.load(std::memory_order_relaxed));
  header(out, "notification_registry_upkeep_failures_total", "counter",
         "Registry upkeep ticks in which a registry operation failed.");
  out += fmt::format("notification_registry_upkeep_failures_total {}\n",
                     c.upkeepFailures.load(std::memory_order_relaxed));
  limitLines(out);
  header(out, "notification_engine_state_losses_total", "counter",
         "Times the engine found its shared state may have been lost and re-asserted it.");
  out += fmt::format("notification_engine_state_losses_total {}\n",
                     c.engineLosses.load(std::memory_order_relaxed));

  const std::map<Gauge, double> gauges = readGauges();
  for (const GaugeInfo& g : kGaugeInfo) {
    auto it = gauges.find(g.gauge);
    if (it == gauges.end()) continue;
    header(out, g.metric, "gauge", g.help);
    out += fmt::format("{} {}\n", g.metric, number(it->second));
  }

  std::shared_lock lock(s.redisMutex);
  if (!s.redis.empty()) {
    header(out, "notification_redis_commands_total", "counter",
           "Redis commands, by command name and outcome.");
    for (const auto& [name, counts] : s.redis) {
      out += fmt::format(
          "notification_redis_commands_total{{command=\"{}\",outcome=\"ok\"}} {}\n"
          "notification_redis_commands_total{{command=\"{}\",outcome=\"error\"}} {}\n",
          labelValue(name), counts->ok.load(std::memory_order_relaxed), labelValue(name),
          counts->error.load(std::memory_order_relaxed));
    }
  }
  return out;
}

std::string renderJsonMembers() {
  if (!enabled()) return "\"enabled\":false";
  State& s = state();
  const MethodTable* t = s.table.load(std::memory_order_acquire);
  nlohmann::json j = nlohmann::json::object();
  j["enabled"] = true;
  nlohmann::json calls = nlohmann::json::array();
  for (const MethodFigures* m : t->all) {
    for (size_t d = 0; d < kDoorCount; ++d) {
      const Timed<2>& f = m->doors[d];
      calls.push_back({{"door", kDoorNames[d]},
                       {"service", m->service},
                       {"method", m->method},
                       {"ok", f.outcome(kOk)},
                       {"error", f.outcome(kError)},
                       {"duration", histogramJson(f.histogram())}});
    }
  }
  j["calls"] = std::move(calls);
  const Counters& c = s.counters;
  nlohmann::json connections = nlohmann::json::object();
  for (size_t d = 0; d < kDoorCount; ++d) {
    connections[kDoorNames[d]] = {{"open", c.open[d].load(std::memory_order_relaxed)},
                                  {"accepted", c.accepted[d].load(std::memory_order_relaxed)}};
  }
  j["connections"] = std::move(connections);
  j["notifications"] = {{"accepted", c.notifications[0].load(std::memory_order_relaxed)},
                        {"offline", c.notifications[1].load(std::memory_order_relaxed)}};
  j["pushes"] = {{"ok", c.pushes.outcome(0)},
                 {"failed", c.pushes.outcome(1)},
                 {"deadline", c.pushes.outcome(2)},
                 {"duration", histogramJson(c.pushes.histogram())}};
  nlohmann::json drops = nlohmann::json::object();
  for (size_t r = 0; r < std::size(kSubscriberDropReasons); ++r) {
    drops[std::string(kSubscriberDropReasons[r])] =
        c.subscriberDrops[r].load(std::memory_order_relaxed);
  }
  j["subscribers_dropped"] = std::move(drops);
  nlohmann::json refused = nlohmann::json::object();
  for (size_t d = 0; d < kDoorCount; ++d) {
    refused[kDoorNames[d]] = c.refused[d].load(std::memory_order_relaxed);
  }
  j["calls_refused"] = std::move(refused);
  j["registry_upkeep"] = {{"ticks", c.upkeepTicks.load(std::memory_order_relaxed)},
                          {"failures", c.upkeepFailures.load(std::memory_order_relaxed)}};
  j["limits"] = limitsJson();
  const std::map<Gauge, double> gauges = readGauges();
  auto put = [&](Gauge g, const char* key) {
    if (auto it = gauges.find(g); it != gauges.end()) j[key] = it->second;
  };
  put(Gauge::Subscribers, "subscribers");
  put(Gauge::OnlineUsers, "online_users");
  put(Gauge::WorkerThreads, "worker_threads");
  put(Gauge::QueuedCalls, "worker_queued_calls");
  put(Gauge::EngineUp, "engine_up");
  j["engine_state_losses"] = c.engineLosses.load(std::memory_order_relaxed);
  nlohmann::json redis = nlohmann::json::array();
  {
    std::shared_lock lock(s.redisMutex);
    for (const auto& [name, counts] : s.redis) {
      redis.push_back({{"command", name},
                       {"ok", counts->ok.load(std::memory_order_relaxed)},
                       {"error", counts->error.load(std::memory_order_relaxed)}});
    }
  }
  j["redis"] = std::move(redis);
  std::string text = j.dump();
  // Drop the braces: the caller places the members in an object of its own.
  return text.substr(1, text.size() - 2);
}

}  // namespace metrics
