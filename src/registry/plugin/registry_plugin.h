// Announces a running instance in the registry's key-value store and keeps
// the announcement alive.
//
// Entries, under the base path B (no leading "/"):
//   B                        marker text     (start: with a lifetime)
//   B/<name>                 the name        (no lifetime)
//   B/<name>/<address>       metadata        (lifetime interval + expiry)
// The instance entry's metadata is URL query form; from the first upkeep
// tick on it also carries the mean call and connection rates ("calls",
// "connections", two decimals), which clients use to weigh instances.
//
// The upkeep runs on a thread of its own and ticks every update interval.
// A missing instance entry (lapsed with its session, or deleted) is written
// again with its registration metadata, and gets its figures the tick after.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "registry/plugin/meter.h"
#include "registry/plugin/upkeep_figures.h"
#include "registry/store/registry_store.h"
#include "rpc/server/plugin.h"

namespace registry {

// The base entry's value. The same in every instance of every service; no
// reader interprets it.
inline constexpr char kBaseMarker[] = "nf_anchor";

// Meter names, also the figure keys of the instance entry.
inline constexpr char kCallsMeter[] = "calls";
inline constexpr char kConnectionsMeter[] = "connections";

struct RegistryPluginSettings {
  std::string serviceAddress;                  // "tcp@<ip>:<port>"
  std::vector<std::string> registryAddresses;  // host ":" port; the store takes one
  std::string basePath;                        // one leading "/" is dropped
  // Without one, the hooks count nothing and the upkeep adds no figures.
  std::shared_ptr<MetricsRegistry> metrics;
  // Where the ticks are counted; without one they are not.
  std::shared_ptr<UpkeepFigures> upkeepFigures;
  std::chrono::milliseconds updateInterval{0};  // 0 or less: no upkeep
  std::chrono::milliseconds expiry{0};          // 0: the update interval
  StoreOptions storeOptions;
  // False keeps the upkeep thread from starting; ticks then run only
  // through tick(). For tests that drive the ticks themselves.
  bool upkeepThread = true;
};

class RegistryPlugin final : public rpc::ServerPlugin {
 public:
  explicit RegistryPlugin(RegistryPluginSettings settings);
  // Stops the upkeep and waits for it.
  ~RegistryPlugin() override;
  RegistryPlugin(const RegistryPlugin&) = delete;
  RegistryPlugin& operator=(const RegistryPlugin&) = delete;

  // Creates the store if needed, writes the base entry with a lifetime and
  // starts the upkeep. Call once.
  base::Error start();

  // Writes the base, service and instance entries and records the name.
  base::Error registerService(std::string_view name, std::string_view metadata);
  // Rewrites the base and service entries, deletes the instance entry and
  // forgets the name.
  base::Error unregisterService(std::string_view name);

  // One upkeep tick: refreshes every registered name's instance entry.
  void tick();

  // Ends the upkeep; later ticks run only through tick().
  void stop();

  // For an instance that stops: ends the upkeep, then destroys the registry
  // sessions the plug-in's store created, which makes the registry delete
  // at once every entry they held.
  base::Error releaseSessions();

  // Registered names in registration order, repeats included.
  std::vector<std::string> registeredNames() const;
  std::string instanceKey(std::string_view name) const;
  const std::string& basePath() const { return basePath_; }
  // Lifetime of the instance entries: update interval + expiry.
  std::chrono::milliseconds lifetime() const { return settings_.updateInterval + expiry_; }

  // Server hooks.
  base::Error serviceRegistered(std::string_view name, const rpc::Service& receiver,
                                std::string_view metadata) override;
  base::Error serviceUnregistered(std::string_view name) override;
  bool connectionAccepted(const rpc::ConnectionInfo& connection) override;
  base::Error callStarting(rpc::CallContext& ctx, std::string_view service, std::string_view method,
                           base::RecordRef& argument) override;

 private:
  // The store, created on first need.
  base::Result<RegistryStore*> ensureStore();
  // The base and service entries without lifetime: the common first part of
  // register and unregister.
  base::Error writeServicePath(const std::string& name);
  base::Error putLogged(const std::string& key, std::string_view value,
                        std::chrono::milliseconds lifetime);
  // False when a registry operation failed.
  bool refreshInstance(RegistryStore& store, const std::string& name,
                       const std::vector<std::pair<std::string, std::string>>& figures);
  void upkeepLoop();

  const RegistryPluginSettings settings_;
  const std::string basePath_;
  std::chrono::milliseconds expiry_{0};

  std::mutex storeMutex_;
  std::unique_ptr<RegistryStore> store_;

  // Held by a tick and by unregister, so that a tick under way cannot write
  // an instance entry again just after unregister deleted it.
  std::mutex refreshMutex_;

  mutable std::shared_mutex namesMutex_;
  std::vector<std::string> names_;
  std::map<std::string, std::string, std::less<>> metadata_;

  std::mutex stopMutex_;
  std::condition_variable stopSignal_;
  bool stopping_ = false;
  std::thread upkeep_;
};

}  // namespace registry
