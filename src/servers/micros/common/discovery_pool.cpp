/*
 * Turns a service name and registry address into a Discovery through a replaceable opener. The
 * default opener keeps one directory per address, creates it on first request, and asks it for a
 * view of the named service. A failed creation is remembered with its time, so requests soon after
 * it fail without a new attempt. Errors from the opener end in getDiscovery, which logs the
 * failure and returns null.
 */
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

base::Error openFromDirectory(Directories& all, const registry::DirectoryOptions& options,
                              const std::string& serviceName, const std::string& consulAddr,
                              std::shared_ptr<rpc::client::Discovery>& out) {
  // Held through the creation too, so simultaneous requests for one address share a single
  // directory.
  std::lock_guard lock(all.mutex);
  auto it = all.byAddress.find(consulAddr);
  if (it == all.byAddress.end()) {
    // Only a new address is refused: with four kept, a fifth fails while those four go on working.
    if (all.byAddress.size() >= kMaxRegistryAddresses) {
      return base::Error::overloaded("discoverypool: too many registry addresses");
    }
    // The entry is stored before its directory exists, so a failure has a place to be recorded; a
    // failed address therefore also counts towards the limit.
    it = all.byAddress.emplace(consulAddr, Directories::Entry{}).first;
  }
  Directories::Entry& entry = it->second;
  if (!entry.dir) {
    const auto now = std::chrono::steady_clock::now();
    // The pause runs from the start of the failed attempt: one begun at 10.0 s blocks requests
    // until 11.0 s.
    if (entry.failed && now - entry.failedAt < kDirectoryRetryPause) {
      return base::Error::failed("discoverypool: registry directory failed just now");
    }
    auto dir = registry::ServiceDirectory::create(kRegistryBasePath, {consulAddr}, options);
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

DiscoveryPool::DiscoveryPool(registry::DirectoryOptions options)
    : open_([all = std::make_shared<Directories>(), options = std::move(options)](
                const std::string& serviceName, const std::string& consulAddr,
                std::shared_ptr<rpc::client::Discovery>& out) {
        return openFromDirectory(*all, options, serviceName, consulAddr, out);
      }) {}

DiscoveryPool::DiscoveryPool(Opener open) : open_(std::move(open)) {}

std::shared_ptr<rpc::client::Discovery> DiscoveryPool::getDiscovery(const std::string& serviceName,
                                                                    const std::string& consulAddr) {
  std::shared_ptr<rpc::client::Discovery> d;
  // An opener that reports success but leaves the result null counts as failed too.
  if (base::Error e = open_ ? open_(serviceName, consulAddr, d) : base::Error::failed("no opener");
      e || !d) {
    nflog::Release("discoverypool.openConnection [%s] [%s] failed", serviceName, consulAddr);
    return nullptr;
  }
  nflog::Debug("discoverypool openConnection %s", serviceName);
  return d;
}

}  // namespace common
