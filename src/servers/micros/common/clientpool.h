// One service client per service name for the whole process, built on first
// use over the service's Discovery and dropped when one of its connections
// closes or a call through it fails; the next use builds a new one.
//
//   auto client = common::mgr().GetClient("userservices", "localhost:8500");
//   ...
//   common::mgr().RemoveClient("userservices");  // after a failed call
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "rpc/client/discovery.h"
#include "rpc/client/service_client.h"
#include "servers/micros/common/clientevent.h"

namespace common {

// Where clients go when their service's discovery cannot be created.
inline constexpr char kFallbackServerAddress[] = "localhost:8600";

struct rpc_client {
  std::shared_ptr<rpc::client::ServiceClient> xclient;
  std::shared_ptr<client_event> plugin;  // none for clients on the fallback address

  // Detaches the hook first, so that closing the connections cannot remove a
  // newer client of the same name from the pool.
  void close();
};

class clientpool {
 public:
  using DiscoveryLookup = std::function<std::shared_ptr<rpc::client::Discovery>(
      const std::string& serviceName, const std::string& consulAddr)>;

  // By default the discoveries come from discovery_mgr().
  explicit clientpool(DiscoveryLookup lookup = {});

  std::shared_ptr<rpc::client::ServiceClient> GetClient(const std::string& serviceName,
                                                        const std::string& consulAddr);
  // Drops the client and closes it on a thread of its own.
  void RemoveClient(const std::string& serviceName);

  // The token that clients opened from now on send with every call
  // ("Bearer <token>" under "__AUTH"); empty sends none. Set at start.
  void setCallToken(const std::string& token);

 private:
  rpc_client openClient(const std::string& serviceName, const std::string& consulAddr);

  DiscoveryLookup lookup_;
  std::shared_mutex lock;
  std::map<std::string, rpc_client> clients;
  std::string auth_;  // under lock
};

// The process's client pool, created once on first use (safe from any
// thread).
clientpool& mgr();

}  // namespace common
