// One Discovery per service name for the whole process; it outlives the
// clients built on it. A failed creation is kept as an empty entry and tried
// again on the next request.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/error.h"
#include "registry/store/base_path.h"
#include "rpc/client/discovery.h"

namespace common {

using registry::kRegistryBasePath;

struct discoveryinfo {
  std::shared_ptr<rpc::client::Discovery> discovery;
};

class discoverypool {
 public:
  using Opener =
      std::function<rpc::Error(const std::string& serviceName, const std::string& consulAddr,
                               std::shared_ptr<rpc::client::Discovery>& out)>;

  // By default a registry discovery under kRegistryBasePath.
  explicit discoverypool(Opener open = {});

  // Null when the discovery cannot be created.
  std::shared_ptr<rpc::client::Discovery> getDiscovery(const std::string& serviceName,
                                                       const std::string& consulAddr);

 private:
  std::optional<discoveryinfo> openDiscovery(const std::string& serviceName,
                                             const std::string& consulAddr);

  Opener open_;
  std::shared_mutex lock;
  std::map<std::string, std::optional<discoveryinfo>> discoveries;
};

// The process's discovery pool, created on first use.
discoverypool& discovery_mgr();

}  // namespace common
