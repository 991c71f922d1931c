/*
 * Keeps one client per service name in a map: hits take the lock shared, opening and dropping take
 * it exclusively. A dropped client moves to a retired list instead of closing on the spot, since
 * the drop can come from that client's own closing connection. The next lookup, or the destructor,
 * then closes it with neither mutex held. Where both mutexes are needed, lock_ is taken before
 * retiredMu_.
 */
#include "servers/micros/common/client_pool.h"

#include <mutex>
#include <shared_mutex>

#include "log/log.h"

namespace common {

using rpc::client::ServiceClient;

void PoolEntry::close() {
  if (plugin && xclient) xclient->removePlugin(plugin.get());
  plugin.reset();
  // Both pointers end up null, so a second close does nothing.
  if (xclient) xclient->close();
  xclient.reset();
}

ClientPool::ClientPool(DiscoveryLookup lookup) : lookup_(std::move(lookup)) {}

ClientPool::ClientPool(DiscoveryPool& discoveries)
    : lookup_([&discoveries](const std::string& name, const std::string& addr) {
        return discoveries.getDiscovery(name, addr);
      }) {}

ClientPool::~ClientPool() {
  std::map<std::string, PoolEntry> clients;
  {
    std::unique_lock guard(lock_);
    // With the map emptied first, the clients close outside the lock, and a late removeClient
    // finds no entry to retire.
    clients.swap(clients_);
  }
  for (auto& [name, entry] : clients) entry.close();
  closeRetired();
}

std::shared_ptr<ServiceClient> ClientPool::getClient(const std::string& serviceName,
                                                     const std::string& consulAddr) {
  return lookup(serviceName, consulAddr).client;
}

PooledClient ClientPool::lookup(const std::string& serviceName, const std::string& consulAddr) {
  closeRetired();
  // Every push asks for its subscriber's client: finding one is shared.
  {
    std::shared_lock guard(lock_);
    auto it = clients_.find(serviceName);
    if (it != clients_.end() && it->second.xclient) {
      // An entry without a plugin is on the fallback address, so the flag is read from that.
      return {it->second.xclient, !it->second.plugin};
    }
  }
  std::unique_lock guard(lock_);
  // Another thread may have opened this client between the two locks, so the map is searched again
  // before building a second one.
  auto it = clients_.find(serviceName);
  if (it == clients_.end() || !it->second.xclient) {
    clients_[serviceName] = openClient(serviceName, consulAddr);
    it = clients_.find(serviceName);
  }
  return {it->second.xclient, !it->second.plugin};
}

std::shared_ptr<ServiceClient> ClientPool::find(const std::string& serviceName) {
  std::shared_lock guard(lock_);
  auto it = clients_.find(serviceName);
  if (it == clients_.end() || !it->second.plugin) return nullptr;
  return it->second.xclient;
}

void ClientPool::closeRetired() {
  std::vector<PoolEntry> retired;
  {
    std::lock_guard guard(retiredMu_);
    // The swap keeps the mutex only for an instant; the closes below run without it.
    retired.swap(retired_);
  }
  for (PoolEntry& entry : retired) entry.close();
}

size_t ClientPool::size() {
  std::shared_lock guard(lock_);
  return clients_.size();
}

void ClientPool::setCallToken(const std::string& token) {
  std::unique_lock guard(lock_);
  auth_ = token.empty() ? std::string() : "Bearer " + token;
}

void ClientPool::setTls(std::shared_ptr<boost::asio::ssl::context> context) {
  std::unique_lock guard(lock_);
  tls_ = std::move(context);
}

// Runs under the pool's lock.
PoolEntry ClientPool::openClient(const std::string& serviceName, const std::string& consulAddr) {
  rpc::client::ClientOptions options;
  options.auth = auth_;
  options.tls = tls_;
  // An empty lookup function counts as a failed discovery and also leads to the fallback client.
  if (auto discovery = lookup_ ? lookup_(serviceName, consulAddr) : nullptr) {
    PoolEntry entry;
    entry.xclient = ServiceClient::create(serviceName, std::move(discovery), options);
    // The hook refers to this pool and is attached only here. A fallback client has none, so its
    // closed connections do not drop it; it stays until removeClient is called.
    entry.plugin = std::make_shared<ClientEvents>(serviceName, *this);
    entry.xclient->addPlugin(entry.plugin);
    return entry;
  }
  nflog::Release("clientpool.openConnection [%s] [%s] failed", serviceName, consulAddr);
  auto fixed = std::make_shared<rpc::client::FixedDiscovery>(kFallbackServerAddress, "");
  PoolEntry entry;
  entry.xclient = ServiceClient::create(serviceName, std::move(fixed), options);
  return entry;
}

void ClientPool::removeClient(const std::string& serviceName) {
  std::unique_lock guard(lock_);
  auto it = clients_.find(serviceName);
  if (it == clients_.end()) return;
  {
    std::lock_guard retiredGuard(retiredMu_);
    // Moving the entry out keeps the client alive, so the erase below destroys only empty pointers
    // and no client ends under these locks.
    retired_.push_back(std::move(it->second));
  }
  clients_.erase(it);
}

}  // namespace common
