/*
 * Counts what a server does in relaxed atomics and shows the counts through callbacks registered
 * in a metrics registry, once as metric families and once as JSON members. The hooks write to a
 * block of counts that every copy of the object and every callback shares, so neither side has to
 * outlive the other. Calls are counted per method through a lookup table that is replaced whole on
 * each declaration, which lets calls and registry reads go on without a lock. A method has to be
 * declared before its calls are counted under its own name; until then they fall to a shared
 * catch-all entry.
 */
#include "rpc/server/server_figures.h"

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "metrics/histogram.h"
#include "rpc/server/worker_pool.h"

namespace rpc {

using metrics::Door;
using metrics::kDoorCount;
using metrics::kDoorNames;
using metrics::kLimitCount;
using metrics::kLimitNames;
using metrics::kSiteCount;
using metrics::kSiteNames;
using metrics::Labels;
using metrics::Limit;
using metrics::Samples;
using metrics::Site;
using metrics::Type;

namespace {

// The values index the two outcome slots of Timed<2>, so they must stay 0 and 1; an unscoped enum
// converts to that index without a cast.
enum CallOutcome : size_t { kOk, kError };

// Relaxed is enough because each counter stands alone: the value is never torn, but two counters
// read one after the other may belong to slightly different moments.
uint64_t load(const std::atomic<uint64_t>& a) {
  return a.load(std::memory_order_relaxed);
}

}  // namespace

struct ServerFigures::Counts {
  struct MethodFigures {
    std::string service;
    std::string method;
    // Indexed by size_t(door), so one method has separate outcomes and durations on every door.
    std::array<metrics::Timed<2>, kDoorCount> doors;
  };

  // The declared methods. A table is never changed once published: a
  // declaration publishes a new one, and the old ones stay (they are few and
  // small) so that a reader never sees one freed.
  struct MethodTable {
    // std::less<> on both levels lets of() search with a string_view without building a
    // std::string for each call. The pointers are borrowed from `methods`.
    std::map<std::string, std::map<std::string, MethodFigures*, std::less<>>, std::less<>>
        byService;
    std::vector<MethodFigures*> all;  // in declaration order, kUnregistered first
  };

  // Serializes declarations and guards `methods` and `tables`. Readers go through `table` and
  // never take it.
  std::mutex declareMutex;
  // Held by unique_ptr so that a figure keeps its address when the vector grows: published tables
  // and running calls point straight at it.
  std::vector<std::unique_ptr<MethodFigures>> methods;
  std::vector<std::unique_ptr<MethodTable>> tables;
  std::atomic<const MethodTable*> table{nullptr};
  MethodFigures* unregistered = nullptr;

  // Signed, unlike the counters below, because it goes down as well as up.
  std::array<std::atomic<int64_t>, kDoorCount> open{};
  std::array<std::atomic<uint64_t>, kDoorCount> accepted{};
  std::array<std::atomic<uint64_t>, kDoorCount> refused{};

  std::array<std::array<std::atomic<uint64_t>, kLimitCount>, kSiteCount> hits{};
  std::array<std::atomic<uint64_t>, kSiteCount> failures{};

  // Publishes a first table before anyone can read, so all() and of() need no null check. The
  // catch-all entry is put in `all`, to be shown, but not in `byService`: of() reaches it by
  // failing to find a name.
  Counts() {
    methods.push_back(std::make_unique<MethodFigures>());
    unregistered = methods.back().get();
    unregistered->service = kUnregistered;
    unregistered->method = kUnregistered;
    auto first = std::make_unique<MethodTable>();
    first->all.push_back(unregistered);
    table.store(first.get());
    tables.push_back(std::move(first));
  }

  // The reference stays good after a later declaration, since the table it belongs to is kept in
  // `tables` for as long as the counts live.
  const std::vector<MethodFigures*>& all() const {
    return table.load(std::memory_order_acquire)->all;
  }

  // Finds the figures without a lock; the acquire load pairs with the release store in
  // declareMethods, so a table seen here is completely filled. If only SayHello of "notification"
  // is declared, AddUser of that service passes the first find, fails the second and gets the
  // catch-all entry.
  MethodFigures& of(std::string_view service, std::string_view method) {
    const MethodTable* t = table.load(std::memory_order_acquire);
    if (auto svc = t->byService.find(service); svc != t->byService.end()) {
      if (auto m = svc->second.find(method); m != svc->second.end()) return *m->second;
    }
    return *unregistered;
  }
};

namespace {

using Counts = ServerFigures::Counts;
using MethodFigures = Counts::MethodFigures;

Labels doorLabel(size_t door) {
  return {{"door", kDoorNames[door]}};
}

// A counter family with one series per door.
void perDoor(metrics::Registry& r, const char* name, const char* help,
             const std::shared_ptr<const Counts>& c,
             const std::array<std::atomic<uint64_t>, kDoorCount> Counts::*counts) {
  // The lambda copies the shared pointer, which keeps the counts alive as long as the registry
  // holds the callback. The member pointer picks which per-door array is read.
  r.family(name, help, Type::Counter, [c, counts](Samples& out) {
    for (size_t d = 0; d < kDoorCount; ++d) out.add(doorLabel(d), load(((*c).*counts)[d]));
  });
}

void addCallFigures(metrics::Registry& r, const std::shared_ptr<const Counts>& c) {
  r.family("notification_calls_total", "Calls served, by door, service, method and outcome.",
           Type::Counter, [c](Samples& out) {
             // One table is used for the whole pass, so a method declared meanwhile appears at the
             // next read. Zero counts are written too: three entries give 3 * kDoorCount * 2
             // series.
             for (const MethodFigures* m : c->all()) {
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
           Type::Histogram, [c](Samples& out) {
             for (const MethodFigures* m : c->all()) {
               for (size_t d = 0; d < kDoorCount; ++d) {
                 out.add({{"door", kDoorNames[d]}, {"service", m->service}, {"method", m->method}},
                         m->doors[d].histogram());
               }
             }
           });
  r.jsonMember("calls", [c] {
    nlohmann::json calls = nlohmann::json::array();
    for (const MethodFigures* m : c->all()) {
      for (size_t d = 0; d < kDoorCount; ++d) {
        // Outcomes and histogram are read one after the other while calls go on, so ok plus error
        // may differ slightly from the number of durations.
        const metrics::Timed<2>& f = m->doors[d];
        calls.push_back({{"door", kDoorNames[d]},
                         {"service", m->service},
                         {"method", m->method},
                         {"ok", f.outcome(kOk)},
                         {"error", f.outcome(kError)},
                         {"duration", metrics::histogramJson(f.histogram())}});
      }
    }
    return calls;
  });
}

void addConnectionFigures(metrics::Registry& r, const std::shared_ptr<const Counts>& c) {
  r.family("notification_connections", "Connections open now, by door.", Type::Gauge,
           [c](Samples& out) {
             for (size_t d = 0; d < kDoorCount; ++d) {
               out.add(doorLabel(d), double(c->open[d].load(std::memory_order_relaxed)));
             }
           });
  perDoor(r, "notification_connections_accepted_total", "Connections accepted, by door.", c,
          &Counts::accepted);
  r.jsonMember("connections", [c] {
    nlohmann::json connections = nlohmann::json::object();
    for (size_t d = 0; d < kDoorCount; ++d) {
      connections[kDoorNames[d]] = {{"open", c->open[d].load(std::memory_order_relaxed)},
                                    {"accepted", load(c->accepted[d])}};
    }
    return connections;
  });
}

void addRefusalFigures(metrics::Registry& r, const std::shared_ptr<const Counts>& c) {
  perDoor(r, "notification_calls_refused_total",
          "Calls refused before any method ran, for want of the right token.", c, &Counts::refused);
  r.jsonMember("calls_refused", [c] {
    nlohmann::json refused = nlohmann::json::object();
    for (size_t d = 0; d < kDoorCount; ++d) refused[kDoorNames[d]] = load(c->refused[d]);
    return refused;
  });
}

// Only the limits that were hit have a series, so that a quiet service
// shows one line per family.
void addLimitFigures(metrics::Registry& r, const std::shared_ptr<const Counts>& c) {
  r.family(
      "notification_limit_hits_total", "Limits applied to peers, by door (or monitor) and limit.",
      Type::Counter,
      [c](Samples& out) {
        for (size_t site = 0; site < kSiteCount; ++site) {
          for (size_t l = 0; l < kLimitCount; ++l) {
            // Read once, so that the value tested against zero is the value written.
            uint64_t n = load(c->hits[site][l]);
            if (n != 0) out.add({{"door", kSiteNames[site]}, {"limit", kLimitNames[l]}}, n);
          }
        }
      },
      true);
  r.family("notification_handler_failures_total",
           "Handlers that threw; their connection was closed and serving went on.", Type::Counter,
           [c](Samples& out) {
             for (size_t site = 0; site < kSiteCount; ++site) {
               out.add({{"door", kSiteNames[site]}}, load(c->failures[site]));
             }
           });
  r.jsonMember("limits", [c] {
    nlohmann::json j = nlohmann::json::object();
    for (size_t site = 0; site < kSiteCount; ++site) {
      nlohmann::json one = {{"handler_failures", load(c->failures[site])}};
      // Unlike the family above, the JSON lists every limit, also those at zero, beside
      // handler_failures in the same object.
      for (size_t l = 0; l < kLimitCount; ++l) one[kLimitNames[l]] = load(c->hits[site][l]);
      j[kSiteNames[site]] = std::move(one);
    }
    return j;
  });
}

}  // namespace

ServerFigures::ServerFigures(metrics::Registry& registry) : counts_(std::make_shared<Counts>()) {
  // The callbacks hold the counts: the registry may be read after every
  // server that counted into them is gone.
  addCallFigures(registry, counts_);
  addConnectionFigures(registry, counts_);
  addRefusalFigures(registry, counts_);
  addLimitFigures(registry, counts_);
}

// Copies the current table, adds the new methods and publishes the copy. The figures themselves
// are shared between old and new tables, so a call that looked its method up in the old one still
// counts in the right place.
void ServerFigures::declareMethods(std::string_view service,
                                   const std::vector<std::string>& methods) const {
  if (!counts_) return;
  Counts& s = *counts_;
  std::lock_guard lock(s.declareMutex);
  // Relaxed suffices here: later tables are stored only under this mutex, which already orders
  // this load after the previous store.
  auto next = std::make_unique<Counts::MethodTable>(*s.table.load(std::memory_order_relaxed));
  auto& byMethod = next->byService[std::string(service)];
  for (const std::string& m : methods) {
    // A name declared earlier, or twice in this list, keeps its figures and its counts, and no
    // second series with the same labels appears.
    if (byMethod.contains(m)) continue;
    s.methods.push_back(std::make_unique<Counts::MethodFigures>());
    Counts::MethodFigures* f = s.methods.back().get();
    f->service = std::string(service);
    f->method = m;
    byMethod.emplace(m, f);
    next->all.push_back(f);
  }
  // Release makes the filled maps and new figures visible to whoever loads this pointer. It must
  // come after the loop, as a published table is read without a lock, and before the move below,
  // which empties `next`.
  s.table.store(next.get(), std::memory_order_release);
  s.tables.push_back(std::move(next));
}

// `started` should come from callStarted() of the same object: when not counting that is a zero
// time point, and the return below keeps it from being taken for a duration.
void ServerFigures::callDone(Door door, std::string_view service, std::string_view method, bool ok,
                             Clock::time_point started) const {
  if (!counts_) return;
  counts_->of(service, method)
      .doors[size_t(door)]
      .record(ok ? kOk : kError, Clock::now() - started);
}

// Needs exactly one connectionClosed later, or the gauge drifts. OpenConnection pairs them by its
// lifetime, RpcServer::forget by counting only when it really erased an entry.
void ServerFigures::connectionOpened(Door door) const {
  if (!counts_) return;
  counts_->accepted[size_t(door)].fetch_add(1, std::memory_order_relaxed);
  counts_->open[size_t(door)].fetch_add(1, std::memory_order_relaxed);
}

void ServerFigures::connectionClosed(Door door) const {
  if (counts_) counts_->open[size_t(door)].fetch_sub(1, std::memory_order_relaxed);
}

void ServerFigures::callRefused(Door door) const {
  if (counts_) counts_->refused[size_t(door)].fetch_add(1, std::memory_order_relaxed);
}

// Counts every hit: RpcServer::onAccept calls it for each connection over the cap, though it logs
// only the first of a run.
void ServerFigures::limitHit(Site site, Limit limit) const {
  if (counts_) counts_->hits[size_t(site)][size_t(limit)].fetch_add(1, std::memory_order_relaxed);
}

void ServerFigures::handlerFailed(Site site) const {
  if (counts_) counts_->failures[size_t(site)].fetch_add(1, std::memory_order_relaxed);
}

uint64_t ServerFigures::limitHits(Site site, Limit limit) const {
  return counts_ ? load(counts_->hits[size_t(site)][size_t(limit)]) : 0;
}

uint64_t ServerFigures::handlerFailures(Site site) const {
  return counts_ ? load(counts_->failures[size_t(site)]) : 0;
}

// The gauges hold the pool weakly, so registering them does not prolong its life. lock() keeps it
// alive just while one value is read.
void addWorkerGauges(metrics::Registry& registry, std::weak_ptr<const WorkerPool> pool) {
  registry.gauge("notification_worker_threads", "Threads of the call worker pool, busy or idle.",
                 "worker_threads", [pool] {
                   auto p = pool.lock();
                   return p ? double(p->threads()) : 0.0;
                 });
  registry.gauge("notification_worker_queued_calls", "Calls waiting for a worker thread.",
                 "worker_queued_calls", [pool] {
                   auto p = pool.lock();
                   return p ? double(p->queued()) : 0.0;
                 });
}

}  // namespace rpc
