// The call this service makes on the user service: ask it to refresh a
// user's record.
#pragma once

#include <cstdint>
#include <string>

namespace common {
class ClientPool;
}

namespace userservices::proto {

// A one-way request to the user service, looked up in the registry at
// `registryAddress`: done once its frame is written. A failure is logged
// and drops the pooled client, so the next call builds a new one.
void UpdateUserInfo(common::ClientPool& pool, const std::string& registryAddress, int64_t userId);

}  // namespace userservices::proto
