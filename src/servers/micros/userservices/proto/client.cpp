#include "servers/micros/userservices/proto/client.h"

#include "log/log.h"
#include "servers/micros/common/client_pool.h"
#include "servers/micros/userservices/proto/records.h"

namespace userservices::proto {

void UpdateUserInfo(int64_t userId) {
  auto client = common::mgr().getClient("userservices", consulAddr);
  Request request;
  request.UserId = userId;
  base::Error e = client->call(rpc::client::CallContext::background(), "UpdateUserInfo",
                               rpc::Payload::of(request), rpc::Payload());
  if (e) {
    nflog::Debug("userservices failed to call: %v", e);
    common::mgr().removeClient("userservices");
  }
}

}  // namespace userservices::proto
