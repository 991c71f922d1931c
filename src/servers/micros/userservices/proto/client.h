// The call this service makes on the user service: ask it to refresh a
// user's record.
#pragma once

#include <cstdint>

namespace userservices::proto {

// Registry address under which the user service is looked up.
inline constexpr char consulAddr[] = "localhost:8500";

// A one-way request: done once its frame is written. A failure is logged and
// drops the pooled client, so the next call builds a new one.
void UpdateUserInfo(int64_t userId);

}  // namespace userservices::proto
