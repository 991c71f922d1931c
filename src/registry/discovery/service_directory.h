// The servers of every service under one registry base path, followed by a
// single blocking read, with a Discovery for each service on top.
//
// A process that calls many services (the notification service pushes to
// every subscriber) keeps one thread and one agent connection for all of
// them, whatever the number of names: a per-service discovery would cost a
// watch of its own for each. The views it hands out are small objects that
// read its table; their feeds get a list only when their service's servers
// change, and putting a list never waits.
//
//   auto dir = ServiceDirectory::create("korvalen", {"localhost:8500"});
//   if (!dir) return dir.error();
//   auto discovery = (*dir)->service("gate-7");  // for a ServiceClient
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "registry/discovery/registry_discovery.h"
#include "registry/store/registry_store.h"
#include "rpc/client/discovery.h"

namespace registry {

struct DirectoryOptions {
  registry::StoreOptions store;
  // Longest wait of one blocking read; a close waits for the read under way.
  std::chrono::milliseconds blockingWait = kBlockingWait;
  RewatchPause pause;  // as RegistryDiscovery's
};

class ServiceDirectory : public std::enable_shared_from_this<ServiceDirectory> {
 public:
  // Fails when the store cannot be made, the first listing fails or the
  // watch thread cannot start; an empty base is an empty table.
  static base::Result<std::shared_ptr<ServiceDirectory>> create(
      std::string_view basePath, const std::vector<std::string>& registryAddresses,
      DirectoryOptions options = {});
  // Stops the watch and waits for its read under way.
  ~ServiceDirectory();
  ServiceDirectory(const ServiceDirectory&) = delete;
  ServiceDirectory& operator=(const ServiceDirectory&) = delete;

  // A discovery of one service; closing it closes nothing shared.
  std::shared_ptr<Discovery> service(const std::string& serviceName);

  ServerList list(const std::string& serviceName);
  // Feeds watching, over every service (for diagnostics and tests).
  size_t feedCount();

 private:
  class View;

  ServiceDirectory(std::string path, std::unique_ptr<RegistryStore> store,
                   DirectoryOptions options);
  void apply(const std::vector<StoreEntry>& entries);
  void watch(uint64_t index);
  bool pauseBeforeRetry(std::chrono::milliseconds pause);
  std::shared_ptr<ChangeFeed> addFeed(const std::string& serviceName);
  void removeFeed(const std::string& serviceName, const std::shared_ptr<ChangeFeed>& feed);

  const std::string path_;  // base, trimmed as servicePathOf trims
  const std::string prefix_;
  const std::unique_ptr<RegistryStore> store_;
  const DirectoryOptions options_;

  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stop_ = false;
  std::map<std::string, ServerList> services_;
  std::map<std::string, std::vector<std::shared_ptr<ChangeFeed>>> feeds_;

  std::thread watcher_;
};

}  // namespace registry
