// Where a client pool gets the Discovery of a service. By default every
// service name is a view on one registry directory per registry address: one
// watch thread and one agent connection for all the names the pool calls,
// however many there are, and nothing kept per name, so a name that is no
// longer called costs nothing. Start-up builds one and hands it to the
// client pool:
//
//   common::DiscoveryPool discoveries;
//   common::ClientPool clients(discoveries);
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "registry/discovery/service_directory.h"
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

  // Views of the registry directories under kRegistryBasePath, made with
  // `options`; the directories live as long as this pool and the views
  // handed out, and the last of them waits for its watch's read under way
  // (options.blockingWait at most).
  explicit DiscoveryPool(registry::DirectoryOptions options = {});
  explicit DiscoveryPool(Opener open);

  // Null when the discovery cannot be created; the next request tries again.
  std::shared_ptr<rpc::client::Discovery> getDiscovery(const std::string& serviceName,
                                                       const std::string& consulAddr);

 private:
  Opener open_;
};

}  // namespace common
