/*
 * Counts and times what the service does and renders the figures as Prometheus text or JSON
 * members. The hooks called while serving add to atomics held in one process-wide State; each
 * render builds a new Registry, whose callbacks read those atomics. Method figures are found
 * through a published table that readers load without a lock, while gauges and Redis commands sit
 * in maps under their own locks. With figures switched off, the counting hooks return at once and
 * a render adds only the "enabled" member.
 */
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
#include <optional>
#include <shared_mutex>
#include <string_view>

#include "metrics/histogram.h"
#include "metrics/limits.h"
#include "metrics/registry.h"

namespace metrics {

namespace {

enum CallOutcome : size_t { kOk, kError };

// Figures of one service and method, split by door. State::methods owns each object at a fixed
// address, so successive tables can point to the same one and its counts carry over from table to
// table.
struct MethodFigures {
  std::string service;
  std::string method;
  std::array<Timed<2>, kDoorCount> doors;
};

// The declared methods. A table is never changed once published: a
// declaration publishes a new one, and the old ones stay (they are few and
// small) so that a reader never sees one freed.
struct MethodTable {
  // std::less<> lets figuresOf look up a string_view without building a std::string for each call.
  std::map<std::string, std::map<std::string, MethodFigures*, std::less<>>, std::less<>> byService;
  std::vector<MethodFigures*> all;  // in declaration order, kUnregistered first
};

struct Counters {
  std::array<std::atomic<int64_t>, kDoorCount> open{};
  std::array<std::atomic<uint64_t>, kDoorCount> accepted{};
  std::array<std::atomic<uint64_t>, kDoorCount> refused{};
};

struct RedisCounts {
  std::atomic<uint64_t> ok{0};
  std::atomic<uint64_t> error{0};
};

// declareMutex guards methods, tables and the replacing of table, which is read without it.
// gaugeMutex guards gauges. redisMutex guards the shape of the redis map, not the counts in it,
// which are atomic.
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
    // Listed for rendering but not put in byService: figuresOf falls back to this entry when a
    // lookup misses.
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

// Figures are on unless NF_FIGURES is exactly one of the four words below; the comparison minds
// letter case, so "OFF" leaves them on.
bool readEnabled() {
  const char* v = std::getenv("NF_FIGURES");
  if (!v) return true;
  std::string_view s(v);
  return !(s == "off" || s == "0" || s == "false" || s == "no");
}

// Takes no lock, as it runs for each finished call. A service or method that was not declared
// falls to the one shared entry, so unknown names cannot add series.
MethodFigures& figuresOf(std::string_view service, std::string_view method) {
  State& s = state();
  const MethodTable* t = s.table.load(std::memory_order_acquire);
  if (auto svc = t->byService.find(service); svc != t->byService.end()) {
    if (auto m = svc->second.find(method); m != svc->second.end()) return *m->second;
  }
  return *s.unregistered;
}

// The source of a gauge, called outside the lock (it may take its owner's).
std::function<double()> gaugeSource(Gauge gauge) {
  std::lock_guard lock(state().gaugeMutex);
  auto it = state().gauges.find(gauge);
  return it == state().gauges.end() ? nullptr : it->second;
}

// No value comes back when no source is set, or when the source returns NaN, which is how it says
// that it has no reading.
std::optional<double> readGauge(Gauge gauge) {
  std::function<double()> source = gaugeSource(gauge);
  if (!source) return std::nullopt;
  double v = source();
  if (std::isnan(v)) return std::nullopt;
  return v;
}

struct GaugeInfo {
  Gauge gauge;
  const char* metric;
  const char* help;
  const char* varsKey;
};
// The order matters: addEngineFigures registers the gauges in this order, and EngineUp has to
// follow the counts it reports on.
constexpr std::array<GaugeInfo, 5> kGaugeInfo = {{
    {Gauge::Subscribers, "notification_subscribers", "Services subscribed to notifications.",
     "subscribers"},
    {Gauge::OnlineUsers, "notification_online_users", "Users online now.", "online_users"},
    {Gauge::WorkerThreads, "notification_worker_threads",
     "Threads of the call worker pool, busy or idle.", "worker_threads"},
    {Gauge::QueuedCalls, "notification_worker_queued_calls", "Calls waiting for a worker thread.",
     "worker_queued_calls"},
    {Gauge::EngineUp, "notification_engine_up",
     "1 when the state engine answers, 0 when it does not (the counts are then left out).",
     "engine_up"},
}};

}  // namespace

bool enabled() {
  // Read once, on first use; a later change of the environment has no effect.
  static const bool on = readEnabled();
  return on;
}

// Copies the current table, adds the new methods and publishes the copy, so a reader at work on
// the old table sees it unchanged. It may be called again for the same service: new methods join
// those already there.
void declareMethods(std::string_view service, const std::vector<std::string>& methods) {
  State& s = state();
  std::lock_guard lock(s.declareMutex);
  auto next = std::make_unique<MethodTable>(*s.table.load(std::memory_order_relaxed));
  auto& byMethod = next->byService[std::string(service)];
  for (const std::string& m : methods) {
    // A method declared before, or twice in the list, keeps its entry and its counts.
    if (byMethod.contains(m)) continue;
    s.methods.push_back(std::make_unique<MethodFigures>());
    MethodFigures* f = s.methods.back().get();
    f->service = std::string(service);
    f->method = m;
    byMethod.emplace(m, f);
    next->all.push_back(f);
  }
  // Pairs with the acquire loads, so that a reader that sees the new pointer also sees the filled
  // maps behind it. Moving the unique_ptr below leaves the address as it is.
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

// An empty source removes the gauge. readGauge calls a copy outside the lock, so a replaced source
// may still be running when this returns, and what it uses must live on until then.
void setGaugeSource(Gauge gauge, std::function<double()> source) {
  std::lock_guard lock(state().gaugeMutex);
  if (source) {
    state().gauges[gauge] = std::move(source);
  } else {
    state().gauges.erase(gauge);
  }
}

// A known command needs only the shared lock, so threads counting at the same time do not hold
// each other up. Entries are never removed and sit behind unique_ptr, which keeps the counts
// pointer valid after the lock is released.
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
    // Caps the map. Were the limit 3, the first three names would get entries of their own and a
    // fourth would create "other", shared by later new names, so the map would stop at 4.
    std::string_view name = s.redis.size() < kMaxRedisCommands ? command : "other";
    // Looked up again, since another thread may have added the name between the two locks.
    auto it = s.redis.find(name);
    if (it == s.redis.end()) {
      it = s.redis.emplace(std::string(name), std::make_unique<RedisCounts>()).first;
    }
    counts = it->second.get();
  }
  (ok ? counts->ok : counts->error).fetch_add(1, std::memory_order_relaxed);
}

namespace {

// Relaxed, as each count stands alone; the figures of one render need not belong to the same
// instant.
uint64_t load(const std::atomic<uint64_t>& a) {
  return a.load(std::memory_order_relaxed);
}

Labels doorLabel(size_t door) {
  return {{"door", kDoorNames[door]}};
}

// A counter family with one series per door.
void perDoor(Registry& r, const char* name, const char* help,
             const std::array<std::atomic<uint64_t>, kDoorCount>& counts) {
  r.family(name, help, Type::Counter, [&counts](Samples& out) {
    for (size_t d = 0; d < kDoorCount; ++d) out.add(doorLabel(d), load(counts[d]));
  });
}

// Zero counts are added too, so a method is listed as soon as it is declared. With 4 declared
// methods plus the unregistered entry, the first family gets 5 x 3 doors x 2 outcomes = 30
// samples. Each callback loads the table for itself, so a method declared during a render may show
// in one part and be absent from another.
void addCallFigures(Registry& r) {
  r.family("notification_calls_total", "Calls served, by door, service, method and outcome.",
           Type::Counter, [](Samples& out) {
             for (const MethodFigures* m : state().table.load(std::memory_order_acquire)->all) {
               for (size_t d = 0; d < kDoorCount; ++d) {
                 for (size_t o : {kOk, kError}) {
                   out.add({{"door", kDoorNames[d]},
                            {"service", m->service},
                            {"method", m->method},
                            {"outcome", o == kOk ? "ok" : "error"}},
                           m->doors[d].outcome(o));
                 }
               }
             }
           });
  r.family("notification_call_duration_seconds",
           "Time from the start of the call step to its reply, by door, service and method.",
           Type::Histogram, [](Samples& out) {
             for (const MethodFigures* m : state().table.load(std::memory_order_acquire)->all) {
               for (size_t d = 0; d < kDoorCount; ++d) {
                 out.add({{"door", kDoorNames[d]}, {"service", m->service}, {"method", m->method}},
                         m->doors[d].histogram());
               }
             }
           });
  r.jsonMember("calls", [] {
    nlohmann::json calls = nlohmann::json::array();
    for (const MethodFigures* m : state().table.load(std::memory_order_acquire)->all) {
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
    return calls;
  });
}

void addConnectionFigures(Registry& r) {
  const Counters& c = state().counters;
  r.family("notification_connections", "Connections open now, by door.", Type::Gauge,
           [&c](Samples& out) {
             for (size_t d = 0; d < kDoorCount; ++d) {
               out.add(doorLabel(d), double(c.open[d].load(std::memory_order_relaxed)));
             }
           });
  perDoor(r, "notification_connections_accepted_total", "Connections accepted, by door.",
          c.accepted);
  r.jsonMember("connections", [&c] {
    nlohmann::json connections = nlohmann::json::object();
    for (size_t d = 0; d < kDoorCount; ++d) {
      connections[kDoorNames[d]] = {{"open", c.open[d].load(std::memory_order_relaxed)},
                                    {"accepted", load(c.accepted[d])}};
    }
    return connections;
  });
}

void addRefusalFigures(Registry& r) {
  const Counters& c = state().counters;
  perDoor(r, "notification_calls_refused_total",
          "Calls refused before any method ran, for want of the right token.", c.refused);
  r.jsonMember("calls_refused", [&c] {
    nlohmann::json refused = nlohmann::json::object();
    for (size_t d = 0; d < kDoorCount; ++d) refused[kDoorNames[d]] = load(c.refused[d]);
    return refused;
  });
}

// Only the limits that were hit have a series, so that a quiet service
// shows one line per family.
void addLimitFigures(Registry& r) {
  r.family(
      "notification_limit_hits_total", "Limits applied to peers, by door (or monitor) and limit.",
      Type::Counter,
      [](Samples& out) {
        for (size_t site = 0; site < kSiteCount; ++site) {
          for (size_t l = 0; l < kLimitCount; ++l) {
            uint64_t n = limitHits(Site(site), Limit(l));
            if (n != 0) out.add({{"door", kSiteNames[site]}, {"limit", kLimitNames[l]}}, n);
          }
        }
      },
      true);
  r.family("notification_handler_failures_total",
           "Handlers that threw; their connection was closed and serving went on.", Type::Counter,
           [](Samples& out) {
             for (size_t site = 0; site < kSiteCount; ++site) {
               out.add({{"door", kSiteNames[site]}}, handlerFailures(Site(site)));
             }
           });
  // Unlike notification_limit_hits_total, the JSON form keeps zero counts, so each site lists each
  // limit.
  r.jsonMember("limits", [] {
    nlohmann::json j = nlohmann::json::object();
    for (size_t site = 0; site < kSiteCount; ++site) {
      nlohmann::json one = {{"handler_failures", handlerFailures(Site(site))}};
      for (size_t l = 0; l < kLimitCount; ++l) {
        one[kLimitNames[l]] = limitHits(Site(site), Limit(l));
      }
      j[kSiteNames[site]] = std::move(one);
    }
    return j;
  });
}

void addEngineFigures(Registry& r) {
  // Read in this order, so that EngineUp reflects the readings of the two
  // counts before it.
  for (const GaugeInfo& g : kGaugeInfo) {
    r.family(g.metric, g.help, Type::Gauge, [gauge = g.gauge](Samples& out) {
      if (std::optional<double> v = readGauge(gauge)) out.add({}, *v);
    });
  }
  for (const GaugeInfo& g : kGaugeInfo) {
    r.jsonMember(g.varsKey, [gauge = g.gauge]() -> nlohmann::json {
      std::optional<double> v = readGauge(gauge);
      if (!v) return nlohmann::json(nlohmann::json::value_t::discarded);
      return *v;
    });
  }
  r.family("notification_redis_commands_total", "Redis commands, by command name and outcome.",
           Type::Counter, [](Samples& out) {
             // Held while the entries are walked: known commands go on counting under a shared
             // lock of their own, and a first-time command waits.
             std::shared_lock lock(state().redisMutex);
             for (const auto& [name, counts] : state().redis) {
               out.add({{"command", name}, {"outcome", "ok"}}, load(counts->ok));
               out.add({{"command", name}, {"outcome", "error"}}, load(counts->error));
             }
           });
  r.jsonMember("redis", [] {
    nlohmann::json redis = nlohmann::json::array();
    std::shared_lock lock(state().redisMutex);
    for (const auto& [name, counts] : state().redis) {
      redis.push_back(
          {{"command", name}, {"ok", load(counts->ok)}, {"error", load(counts->error)}});
    }
    return redis;
  });
}

}  // namespace

// "enabled" goes in before the check, so that a reader of the JSON can tell figures that are
// switched off from a service where nothing has happened yet.
void addServiceFigures(Registry& r) {
  r.jsonMember("enabled", [] { return nlohmann::json(enabled()); });
  if (!enabled()) return;
  addCallFigures(r);
  addConnectionFigures(r);
  addRefusalFigures(r);
  addLimitFigures(r);
  addEngineFigures(r);
}

std::string renderPrometheus() {
  Registry r;
  addServiceFigures(r);
  return r.prometheus();
}

std::string renderJsonMembers() {
  Registry r;
  addServiceFigures(r);
  // dump() without an indent adds no white space, so the braces are the first and last characters:
  // {"enabled":false} leaves "enabled":false.
  std::string text = r.json().dump();
  // Drop the braces: the caller places the members in an object of its own.
  return text.substr(1, text.size() - 2);
}

}  // namespace metrics
