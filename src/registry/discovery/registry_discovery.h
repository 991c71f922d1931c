// The servers of one service as the registry's key-value store lists them.
//
// Every instance keeps an entry "<base>/<service>/<address>" whose value is
// its metadata. The discovery reads them once when created, then follows
// their changes with blocking reads and hands each new list to every feed.
//
//   auto d = RegistryDiscovery::create("korvalen", "userservices", {"localhost:8500"});
//   if (!d) return d.error();
//   auto feed = (*d)->watchServers();
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "registry/store/registry_store.h"
#include "rpc/client/discovery.h"

namespace registry {

using base::Error;
using rpc::client::ChangeFeed;
using rpc::client::Discovery;
using rpc::client::ServerEntry;
using rpc::client::ServerList;

// base "/" service, without one leading "/" and, when longer than one
// character, without one trailing "/".
std::string servicePathOf(std::string_view basePath, std::string_view serviceName);

// Pauses between change streams that failed: the first, doubling up to the
// last; a stream that answered at least once starts the series again.
inline constexpr std::chrono::milliseconds kFirstRewatchPause{100};
inline constexpr std::chrono::milliseconds kMaxRewatchPause{5000};

// Waits out one pause before a failed change stream is reopened. The
// default waits on the discovery's stop signal; tests count and shorten.
using RewatchPause = std::function<void(std::chrono::milliseconds)>;

class RegistryDiscovery final : public Discovery {
 public:
  // Fails when the store cannot be made or the first listing fails; an
  // empty directory is an empty list.
  static base::Result<std::shared_ptr<RegistryDiscovery>> create(
      std::string_view basePath, std::string_view serviceName,
      const std::vector<std::string>& registryAddresses, registry::StoreOptions storeOptions = {},
      RewatchPause pause = {});
  // Closes and waits for the watch thread and its change stream; a
  // blocking read under way is abandoned (within about a second).
  ~RegistryDiscovery() override;

  ServerList listServers() override;
  std::shared_ptr<ChangeFeed> watchServers() override;
  void stopWatching(const std::shared_ptr<ChangeFeed>& feed) override;
  void close() override;

  const std::string& servicePath() const { return path_; }

 private:
  struct Shared;
  struct Stream;

  RegistryDiscovery(std::string path, std::shared_ptr<Shared> shared);
  ServerList toServers(const std::vector<registry::StoreEntry>& entries) const;
  void watch();
  // A change stream's task, on a thread the watch thread owns and joins.
  static void runStream(std::shared_ptr<Shared> shared, std::shared_ptr<Stream> stream,
                        std::string path);
  void deliver(const ServerList& list);
  // False once the discovery is closed.
  bool pauseBeforeRewatch(std::chrono::milliseconds pause);

  const std::string path_;
  const std::string prefix_;
  const std::shared_ptr<Shared> shared_;

  std::shared_mutex listMutex_;
  ServerList current_;

  std::mutex feedsMutex_;
  std::vector<std::shared_ptr<ChangeFeed>> feeds_;

  RewatchPause rewatchPause_;
  std::thread watcher_;
};

}  // namespace registry
