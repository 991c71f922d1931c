/*
 * Keeps discoveries by service name, so that repeated requests share one object. getDiscovery
 * looks in the map first; on a miss or an empty entry it calls openDiscovery, which runs the
 * opener given to the constructor or, without one, the registry default. One lock covers lookup,
 * opening and storing.
 */
#include "servers/micros/common/discoverypool.h"

#include "log/log.h"
#include "registry/discovery/registry_discovery.h"

namespace common {
namespace {

rpc::Error openRegistryDiscovery(const std::string& serviceName, const std::string& consulAddr,
                                 std::shared_ptr<rpc::client::Discovery>& out) {
  std::shared_ptr<registry::RegistryDiscovery> d;
  if (rpc::Error e =
          registry::RegistryDiscovery::create(kRegistryBasePath, serviceName, {consulAddr}, d)) {
    return e;
  }
  out = std::move(d);
  return {};
}

}  // namespace

discoverypool::discoverypool(Opener open)
    : open_(open ? std::move(open) : Opener(openRegistryDiscovery)) {}

std::shared_ptr<rpc::client::Discovery> discoverypool::getDiscovery(const std::string& serviceName,
                                                                    const std::string& consulAddr) {
  // Held through the opening as well, so two first requests for a name cannot both open it;
  // requests for other names wait meanwhile.
  std::unique_lock guard(lock);
  // The name alone is the key: once an entry is filled, consulAddr is ignored.
  if (auto it = discoveries.find(serviceName); it != discoveries.end() && it->second) {
    return it->second->discovery;
  }
  auto info = openDiscovery(serviceName, consulAddr);
  discoveries[serviceName] = info;
  return info ? info->discovery : nullptr;
}

std::optional<discoveryinfo> discoverypool::openDiscovery(const std::string& serviceName,
                                                          const std::string& consulAddr) {
  std::shared_ptr<rpc::client::Discovery> d;
  // An opener that reports success but leaves d null counts as failed, so a filled entry has a
  // non-null discovery.
  if (rpc::Error e = open_(serviceName, consulAddr, d); e || !d) {
    nflog::Release("discoverypool.openConnection [%s] [%s] failed", serviceName, consulAddr);
    return std::nullopt;
  }
  nflog::Debug("discoverypool openConnection %s", serviceName);
  return discoveryinfo{std::move(d)};
}

discoverypool& discovery_mgr() {
  // Never destroyed: its discoveries serve clients until the process ends.
  static discoverypool* pool = new discoverypool();
  return *pool;
}

}  // namespace common
