// The bounds an HTTP connection keeps to, so that no peer, slow or hostile,
// holds memory or a connection without end. Start-up sets them from the
// configuration; the defaults are safe on their own.
#pragma once

#include <chrono>
#include <cstddef>

namespace rpc::http {

struct HttpLimits {
  // A body declared (or, chunked, growing) beyond this is answered 413
  // before it is read; the memory grows with what arrives, never with what
  // is declared.
  size_t maxBodyBytes = 16 * 1024 * 1024;
  // From the first byte of a request to the end of its head.
  std::chrono::milliseconds headTimeout{30'000};
  // From the end of the head to the end of the body.
  std::chrono::milliseconds bodyTimeout{60'000};
  // A kept-alive connection with no request begun is closed after this; it
  // also bounds how long the peer may take to read an answer.
  std::chrono::milliseconds idleTimeout{120'000};
  // Notifications of one JSON-RPC connection still running after their
  // answer left; at the bound the connection reads no further request until
  // one has finished.
  size_t maxDetachedCalls = 32;
};

}  // namespace rpc::http
