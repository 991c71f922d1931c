/*
 * Counts commands in a map of atomic pairs that the object and two callbacks in the metrics
 * registry hold together. command() finds or creates the pair for a name and adds one to its ok or
 * error side. Each callback walks the same map under the shared lock, one to fill the metric
 * family and one to build the JSON member.
 */
#include "redis/redis_figures.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>

namespace redis {

namespace {

uint64_t load(const std::atomic<uint64_t>& a) {
  return a.load(std::memory_order_relaxed);
}

}  // namespace

struct RedisFigures::Counts {
  struct CommandCounts {
    std::atomic<uint64_t> ok{0};
    std::atomic<uint64_t> error{0};
  };

  // Guards the map's shape only; the counters are atomic and are raised with no lock held.
  mutable std::shared_mutex mutex;
  std::map<std::string, std::unique_ptr<CommandCounts>, std::less<>> byName;

  // The reference stays valid after the lock is gone, because entries are never erased and each
  // pair sits behind its own pointer.
  CommandCounts& of(std::string_view name) {
    {
      std::shared_lock lock(mutex);
      if (auto it = byName.find(name); it != byName.end()) return *it->second;
    }
    std::unique_lock lock(mutex);
    // With 64 names held, a new one goes to "other", which itself becomes at most a 65th entry.
    const std::string_view counted = byName.size() < kMaxCommandNames ? name : "other";
    auto it = byName.find(counted);
    if (it == byName.end()) {
      it = byName.emplace(std::string(counted), std::make_unique<CommandCounts>()).first;
    }
    return *it->second;
  }
};

RedisFigures::RedisFigures(metrics::Registry& registry) : counts_(std::make_shared<Counts>()) {
  // The callbacks hold the counts: the registry may be read after the pool
  // is gone.
  std::shared_ptr<const Counts> c = counts_;
  registry.family("notification_redis_commands_total",
                  "Redis commands, by command name and outcome.", metrics::Type::Counter,
                  [c](metrics::Samples& out) {
                    std::shared_lock lock(c->mutex);
                    for (const auto& [name, counts] : c->byName) {
                      out.add({{"command", name}, {"outcome", "ok"}}, load(counts->ok));
                      out.add({{"command", name}, {"outcome", "error"}}, load(counts->error));
                    }
                  });
  registry.jsonMember("redis", [c] {
    // An explicit array, so that no commands yet gives [] rather than null.
    nlohmann::json redis = nlohmann::json::array();
    std::shared_lock lock(c->mutex);
    for (const auto& [name, counts] : c->byName) {
      redis.push_back(
          {{"command", name}, {"ok", load(counts->ok)}, {"error", load(counts->error)}});
    }
    return redis;
  });
}

void RedisFigures::command(std::string_view name, bool ok) const {
  if (!counts_) return;
  Counts::CommandCounts& counts = counts_->of(name);
  (ok ? counts.ok : counts.error).fetch_add(1, std::memory_order_relaxed);
}

}  // namespace redis
