#include "servers/micros/common/discovery_pool.h"

#include "log/log.h"
#include "registry/discovery/service_directory.h"

namespace common {
namespace {

// The directories of the default opener, one per registry address.
struct Directories {
  struct Entry {
    std::shared_ptr<registry::ServiceDirectory> dir;
    std::chrono::steady_clock::time_point failedAt;
    bool failed = false;
  };
  std::mutex mutex;
  std::map<std::string, Entry> byAddress;
};

Directories& directories() {
  // Never destroyed: its views serve clients until the process ends.
  static Directories* all = new Directories();
  return *all;
}

base::Error openFromDirectory(const std::string& serviceName, const std::string& consulAddr,
                              std::shared_ptr<rpc::client::Discovery>& out) {
  Directories& all = directories();
  std::lock_guard lock(all.mutex);
  auto it = all.byAddress.find(consulAddr);
  if (it == all.byAddress.end()) {
    if (all.byAddress.size() >= kMaxRegistryAddresses) {
      return base::Error::overloaded("discoverypool: too many registry addresses");
    }
    it = all.byAddress.emplace(consulAddr, Directories::Entry{}).first;
  }
  Directories::Entry& entry = it->second;
  if (!entry.dir) {
    const auto now = std::chrono::steady_clock::now();
    if (entry.failed && now - entry.failedAt < kDirectoryRetryPause) {
      return base::Error::failed("discoverypool: registry directory failed just now");
    }
    auto dir = registry::ServiceDirectory::create(kRegistryBasePath, {consulAddr});
    if (!dir) {
      entry.failed = true;
      entry.failedAt = now;
      return dir.error();
    }
    entry.dir = std::move(*dir);
    entry.failed = false;
  }
  out = entry.dir->service(serviceName);
  return {};
}

}  // namespace

DiscoveryPool::DiscoveryPool(Opener open)
    : open_(open ? std::move(open) : Opener(openFromDirectory)) {}

std::shared_ptr<rpc::client::Discovery> DiscoveryPool::getDiscovery(const std::string& serviceName,
                                                                    const std::string& consulAddr) {
  std::shared_ptr<rpc::client::Discovery> d;
  if (base::Error e = open_(serviceName, consulAddr, d); e || !d) {
    nflog::Release("discoverypool.openConnection [%s] [%s] failed", serviceName, consulAddr);
    return nullptr;
  }
  nflog::Debug("discoverypool openConnection %s", serviceName);
  return d;
}

DiscoveryPool& discovery_mgr() {
  static DiscoveryPool* pool = new DiscoveryPool();
  return *pool;
}

}  // namespace common
