// The three ways a call reaches the service port.
#pragma once

#include <cstddef>
#include <cstdint>

namespace metrics {

enum class Door : uint8_t { Binary, Gateway, JsonRpc };
inline constexpr size_t kDoorCount = 3;
inline constexpr const char* kDoorNames[kDoorCount] = {"binary", "gateway", "jsonrpc"};

}  // namespace metrics
