// The names of the limits that protect the service from its peers (a body
// too large, a peer too slow, a connection whose work piles up), and of the
// places that apply them: the three doors of the service port and the
// monitor. The labels of the limit figures (rpc::ServerFigures).
#pragma once

#include <cstddef>
#include <cstdint>

#include "metrics/door.h"

namespace metrics {

// Port: the service port as a whole, before a door has taken the connection
// (the connection cap, the classification time) or across doors (calls
// running at once).
enum class Site : uint8_t { Binary, Gateway, JsonRpc, Monitor, Port };
inline constexpr size_t kSiteCount = 5;
inline constexpr const char* kSiteNames[kSiteCount] = {"binary", "gateway", "jsonrpc", "monitor",
                                                       "port"};

inline Site siteOf(Door door) {
  return static_cast<Site>(static_cast<uint8_t>(door));
}

enum class Limit : uint8_t {
  MaxFrameBytes,    // a frame or body declared (or inflating) beyond MaxFrameBytes
  HeadTimeout,      // an HTTP head did not arrive in time
  BodyTimeout,      // an HTTP body did not arrive in time
  IdleTimeout,      // an idle connection was closed
  WriteTimeout,     // the peer did not take an answer in time
  ReplyBacklog,     // reading stopped until the peer's work drained
  AcceptBackoff,    // accepting failed (descriptors ran out) and waits
  MaxConnections,   // a connection beyond the cap was closed
  ClassifyTimeout,  // a connection named no door in time
  BlockingCalls,    // a call was refused because too many were running
  Inflating,        // a compressed payload was refused: too many being inflated
  TlsRequired,      // a connection that did not begin TLS was closed (TlsRequired)
};
inline constexpr size_t kLimitCount = 12;
inline constexpr const char* kLimitNames[kLimitCount] = {
    "max_frame_bytes",  "head_timeout",   "body_timeout",   "idle_timeout",
    "write_timeout",    "reply_backlog",  "accept_backoff", "max_connections",
    "classify_timeout", "blocking_calls", "inflating",      "tls_required"};

}  // namespace metrics
