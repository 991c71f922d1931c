/*
 * Shares one client per service name across threads, and through mgr() across the process. A
 * lookup first closes what was dropped earlier, then searches under a shared lock, and opens a
 * client under the exclusive lock only on a miss. Dropping just moves the entry to the retired
 * list, so it can be done from inside the client's own close. The map lock is taken before
 * retiredMu_ where both are held.
 */
#include "servers/micros/common/clientpool.h"

#include <mutex>
#include <shared_mutex>

#include "log/log.h"
#include "servers/micros/common/discoverypool.h"

namespace common {

using rpc::client::ServiceClient;

void rpc_client::close() {
  if (plugin && xclient) xclient->removePlugin(plugin.get());
  // The plugin pointer is needed for the detach above, so it is released only afterwards.
  plugin.reset();
  if (xclient) xclient->close();
  xclient.reset();
}

clientpool::clientpool(DiscoveryLookup lookup)
    : lookup_(lookup ? std::move(lookup)
                     : DiscoveryLookup([](const std::string& name, const std::string& addr) {
                         // The process's discovery pool is fetched when a client is opened, not
                         // when this pool is constructed.
                         return discovery_mgr().getDiscovery(name, addr);
                       })) {}

std::shared_ptr<ServiceClient> clientpool::GetClient(const std::string& serviceName,
                                                     const std::string& consulAddr) {
  return Lookup(serviceName, consulAddr).client;
}

PooledClient clientpool::Lookup(const std::string& serviceName, const std::string& consulAddr) {
  // This must come before the map lock is taken, so that closing old clients does not hold up
  // other callers.
  closeRetired();
  // Every push asks for its subscriber's client: finding one is shared.
  {
    std::shared_lock guard(lock);
    auto it = clients.find(serviceName);
    if (it != clients.end() && it->second.xclient) {
      return {it->second.xclient, !it->second.plugin};
    }
  }
  std::unique_lock guard(lock);
  auto it = clients.find(serviceName);
  if (it == clients.end() || !it->second.xclient) {
    // The exclusive lock is held through the discovery lookup, so two callers missing the same
    // name get one client, while callers for other names wait.
    clients[serviceName] = openClient(serviceName, consulAddr);
    it = clients.find(serviceName);
  }
  return {it->second.xclient, !it->second.plugin};
}

std::shared_ptr<ServiceClient> clientpool::Find(const std::string& serviceName) {
  std::shared_lock guard(lock);
  auto it = clients.find(serviceName);
  // Entries without a plugin are fallback clients, reported here as if there were none.
  if (it == clients.end() || !it->second.plugin) return nullptr;
  return it->second.xclient;
}

void clientpool::closeRetired() {
  std::vector<rpc_client> retired;
  {
    std::lock_guard guard(retiredMu_);
    retired.swap(retired_);
  }
  for (rpc_client& entry : retired) entry.close();
}

size_t clientpool::size() {
  std::shared_lock guard(lock);
  return clients.size();
}

void clientpool::setCallToken(const std::string& token) {
  std::unique_lock guard(lock);
  // A token "abc" is stored as "Bearer abc"; an empty one stays empty, without a bare prefix.
  auth_ = token.empty() ? std::string() : "Bearer " + token;
}

void clientpool::setTls(std::shared_ptr<boost::asio::ssl::context> context) {
  std::unique_lock guard(lock);
  tls_ = std::move(context);
}

// Runs under the pool's lock.
rpc_client clientpool::openClient(const std::string& serviceName, const std::string& consulAddr) {
  rpc::client::ClientOptions options;
  options.auth = auth_;
  options.tls = tls_;
  if (auto discovery = lookup_(serviceName, consulAddr)) {
    rpc_client entry;
    entry.xclient = ServiceClient::create(serviceName, std::move(discovery), options);
    // The hook keeps a reference to this pool and the name to drop, so the pool must outlive it
    // unless close() detaches it.
    entry.plugin = std::make_shared<client_event>(serviceName, *this);
    entry.xclient->addPlugin(entry.plugin);
    return entry;
  }
  nflog::Release("clientpool.openConnection [%s] [%s] failed", serviceName, consulAddr);
  auto fixed = std::make_shared<rpc::client::FixedDiscovery>(kFallbackServerAddress, "");
  rpc_client entry;
  entry.xclient = ServiceClient::create(serviceName, std::move(fixed), options);
  return entry;
}

void clientpool::RemoveClient(const std::string& serviceName) {
  std::unique_lock guard(lock);
  auto it = clients.find(serviceName);
  // A name already dropped is ignored, so a failed call and a closing connection may both report
  // the same client.
  if (it == clients.end()) return;
  {
    std::lock_guard retiredGuard(retiredMu_);
    retired_.push_back(std::move(it->second));
  }
  clients.erase(it);
}

clientpool& mgr() {
  // Never destroyed: clients may still be in use by threads when the
  // process ends.
  static clientpool* pool = new clientpool();
  return *pool;
}

}  // namespace common
