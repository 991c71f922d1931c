// Settings of a service client and of the connections it opens, the context
// a call runs under, and the fixed error texts of the client side.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "rpc/protocol/deadline.h"

namespace boost::asio::ssl {
class context;
}

namespace rpc::client {

using Duration = std::chrono::nanoseconds;

struct ClientOptions {
  std::string group;  // empty: servers are not filtered by group
  int64_t retries = 3;
  Duration connectTimeout = std::chrono::seconds(1);
  uint8_t serializeType = 3;  // MessagePack
  uint8_t compressType = 0;   // none
  Duration tcpKeepAlivePeriod = std::chrono::seconds(60);
  // Sent with every call under the "__AUTH" metadata key when not empty:
  // "Bearer <token>" for a server that requires a token.
  std::string auth;
  // Set: every connection runs TLS with this client context
  // (rpc::tls::makeClientContext), the server's certificate checked against
  // its authorities and the name or IP address dialled; the handshake is
  // part of dialing, within connectTimeout. Builds with TLS only.
  std::shared_ptr<boost::asio::ssl::context> tls;
};

// What a call runs under: an optional deadline. A call without one waits for
// its reply for as long as it takes.
struct CallContext {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;

  static CallContext background() { return {}; }
  // A timeout of 0 or less gives a deadline that has already passed; a
  // far-off one is capped (protocol::kLongestWait).
  static CallContext withTimeout(std::chrono::milliseconds timeout) {
    return CallContext{protocol::deadlineAfter(Clock::now(), timeout)};
  }
  bool expired() const { return deadline && Clock::now() >= *deadline; }
};

inline constexpr std::string_view kShutDownText = "connection is shut down";
inline constexpr std::string_view kUnexpectedEofText = "unexpected EOF";
inline constexpr std::string_view kUnsupportedCodecText = "unsupported codec";
inline constexpr std::string_view kNetworkErrorPrefix = "network operation failed";
inline constexpr std::string_view kDeadlineText = "context deadline exceeded";
inline constexpr std::string_view kNoServerText = "can not found any server";
// A call that may not dial found no live connection to its server.
inline constexpr std::string_view kNotConnectedText = "no live connection to the server";
// A call on a client that was closed before it began.
inline constexpr std::string_view kClientClosedText = "service client is closed";
// A connection asked of a client that has been closed since.
inline constexpr std::string_view kClientRefusedText =
    "service client is closed and opens no connections";

inline Error deadlineError() {
  return Error::deadline(std::string(kDeadlineText));
}

// The prefix alone when the socket gave no text.
inline Error networkError(std::string_view cause) {
  std::string text(kNetworkErrorPrefix);
  if (!cause.empty()) {
    text += ": ";
    text += cause;
  }
  return Error::disconnected(std::move(text));
}

}  // namespace rpc::client
