// The hook a pooled client carries: when one of the client's connections
// closes, the whole client leaves the pool, and the next use builds anew.
#pragma once

#include <string>

#include "rpc/client/plugin.h"

namespace common {

class ClientPool;

class ClientEvents final : public rpc::client::ClientPlugin {
 public:
  // `pool` is the pool that holds the client (the process's `mgr`).
  ClientEvents(std::string serviceName, ClientPool& pool)
      : serviceName(std::move(serviceName)), pool_(pool) {}

  // Runs under the client's and the connection's locks; removing only starts
  // the client's close on another thread, so this never calls back into them.
  base::Error clientConnectionClose(rpc::client::ServerConnection& conn) override;

  const std::string serviceName;

 private:
  ClientPool& pool_;
};

}  // namespace common
