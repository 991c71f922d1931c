// One service client per service name, built on first use over the
// service's Discovery and dropped when one of its connections closes or a
// call through it fails; the next use builds a new one. Start-up builds the
// pool and hands it to what calls other services.
//
//   common::DiscoveryPool discoveries;
//   common::ClientPool pool(discoveries);
//   auto client = pool.getClient("userservices", registryAddress);
//   ...
//   pool.removeClient("userservices");  // after a failed call
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "rpc/client/discovery.h"
#include "rpc/client/service_client.h"
#include "servers/micros/common/client_events.h"
#include "servers/micros/common/discovery_pool.h"

namespace common {

// Where clients go when their service's discovery cannot be created.
inline constexpr char kFallbackServerAddress[] = "localhost:8600";

struct PoolEntry {
  std::shared_ptr<rpc::client::ServiceClient> xclient;
  std::shared_ptr<ClientEvents> plugin;  // none for clients on the fallback address

  // Detaches the hook first, so that closing the connections cannot remove a
  // newer client of the same name from the pool.
  void close();
};

// A pooled client and whether it is the fallback one (its service's
// discovery could not be created, so it dials kFallbackServerAddress).
struct PooledClient {
  std::shared_ptr<rpc::client::ServiceClient> client;
  bool fallback = false;
};

class ClientPool {
 public:
  using DiscoveryLookup = std::function<std::shared_ptr<rpc::client::Discovery>(
      const std::string& serviceName, const std::string& consulAddr)>;

  explicit ClientPool(DiscoveryLookup lookup);
  // The discoveries come from `discoveries`, which must outlive the pool.
  explicit ClientPool(DiscoveryPool& discoveries);
  // Closes every client, each unhooked first so that its closing
  // connections do not call back into a pool that is going.
  ~ClientPool();
  ClientPool(const ClientPool&) = delete;
  ClientPool& operator=(const ClientPool&) = delete;

  std::shared_ptr<rpc::client::ServiceClient> getClient(const std::string& serviceName,
                                                        const std::string& consulAddr);
  // GetClient, telling whether the client is the fallback one.
  PooledClient lookup(const std::string& serviceName, const std::string& consulAddr);
  // The pooled client of `serviceName` when there is one and it is not the
  // fallback one; never opens a client nor closes dropped ones, so it does
  // not wait (for the event loops that carry replies).
  std::shared_ptr<rpc::client::ServiceClient> find(const std::string& serviceName);
  // Drops the client. It may be called under the client's own locks (from
  // its connection-closed hook), so the close waits for the pool's next
  // use, on a thread that holds none of them.
  void removeClient(const std::string& serviceName);
  // Closes the clients dropped since the last use; every Lookup does it.
  void closeRetired();
  size_t size();

  // The token that clients opened from now on send with every call
  // ("Bearer <token>" under "__AUTH"); empty sends none. Set at start.
  void setCallToken(const std::string& token);
  // The TLS client context of the connections that clients opened from now
  // on make (ClientOptions::tls); null: plain TCP. Set at start.
  void setTls(std::shared_ptr<boost::asio::ssl::context> context);

 private:
  PoolEntry openClient(const std::string& serviceName, const std::string& consulAddr);

  DiscoveryLookup lookup_;
  std::shared_mutex lock_;
  std::map<std::string, PoolEntry> clients_;
  std::mutex retiredMu_;
  std::vector<PoolEntry> retired_;                  // dropped, not yet closed
  std::string auth_;                                // under lock
  std::shared_ptr<boost::asio::ssl::context> tls_;  // under lock
};

}  // namespace common
