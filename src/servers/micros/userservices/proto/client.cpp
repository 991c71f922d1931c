/*
 * Sends the user service a refresh request with just the user id set, over a client from the
 * shared pool.
 */
#include "servers/micros/userservices/proto/client.h"

#include "log/log.h"
#include "servers/micros/common/client_pool.h"
#include "servers/micros/userservices/proto/records.h"

namespace userservices::proto {

void UpdateUserInfo(common::ClientPool& pool, const std::string& registryAddress, int64_t userId) {
  auto client = pool.getClient("userservices", registryAddress);
  Request request;
  request.UserId = userId;
  // The background context carries no deadline, so the push timeout doesn't bound this call.
  base::Error e = client->call(rpc::client::CallContext::background(), "UpdateUserInfo",
                               rpc::Payload::of(request), rpc::Payload());
  if (e) {
    nflog::Debug("userservices failed to call: %v", e);
    // Must match the name given to getClient, or the failed client stays pooled.
    pool.removeClient("userservices");
  }
}

}  // namespace userservices::proto
