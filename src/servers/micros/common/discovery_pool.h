// Where the process's clients get the Discovery of a service. By default
// every service name is a view on one registry directory per registry
// address: one watch thread and one agent connection for all the names the
// process calls, however many there are, and nothing kept per name, so a
// name that is no longer called costs nothing.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "registry/store/base_path.h"
#include "rpc/client/discovery.h"

namespace common {

using registry::kRegistryBasePath;

// Registry addresses the default opener keeps a directory for; a further
// one is an error (the process asks one agent).
inline constexpr size_t kMaxRegistryAddresses = 4;
// After a directory could not be created, requests for that address fail at
// once for this long rather than each asking the registry again.
inline constexpr std::chrono::seconds kDirectoryRetryPause{1};

class DiscoveryPool {
 public:
  using Opener =
      std::function<base::Error(const std::string& serviceName, const std::string& consulAddr,
                                std::shared_ptr<rpc::client::Discovery>& out)>;

  // By default a view of the registry directory under kRegistryBasePath.
  explicit DiscoveryPool(Opener open = {});

  // Null when the discovery cannot be created; the next request tries again.
  std::shared_ptr<rpc::client::Discovery> getDiscovery(const std::string& serviceName,
                                                       const std::string& consulAddr);

 private:
  Opener open_;
};

// The process's discovery pool, created on first use.
DiscoveryPool& discovery_mgr();

}  // namespace common
