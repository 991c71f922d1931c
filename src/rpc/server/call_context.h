// What a method learns about the call it serves.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "metrics/door.h"
#include "rpc/protocol/message.h"

namespace rpc {

// The connection a call came on. The HTTP doors fill only the remote address.
struct ConnectionInfo {
  std::string remoteAddress;  // "ip:port" of the peer
  std::string localAddress;
  uint64_t id = 0;  // unique per binary connection of one server, 0 otherwise
  metrics::Door door = metrics::Door::Binary;
};

struct CallContext {
  using Clock = std::chrono::steady_clock;

  std::shared_ptr<const ConnectionInfo> connection;
  int64_t readTime = 0;  // nanoseconds since the Unix epoch, when the request was read
  protocol::Metadata requestMetadata;
  // Entries a method puts here travel in the reply's metadata; the server's
  // own entries (the error text) win over them.
  protocol::Metadata replyMetadata;
  // Set when the caller said how long it still waits; nothing enforces it.
  std::optional<Clock::time_point> deadline;

  bool deadlinePassed(Clock::time_point now = Clock::now()) const {
    return deadline && *deadline <= now;
  }
};

}  // namespace rpc
