// How a gateway request's headers become a request message: the names of
// the protocol headers and the conversion itself.
#pragma once

#include <string_view>

#include "base/error.h"
#include "rpc/http/http_message.h"
#include "rpc/protocol/message.h"

namespace rpc::http {

// Begins the names of the transport's own HTTP headers; every peer uses the
// same text.
inline constexpr std::string_view kHeaderPrefix = "X-NFRPC-";

namespace header {
inline constexpr std::string_view kServicePath = "X-NFRPC-ServicePath";
inline constexpr std::string_view kServiceMethod = "X-NFRPC-ServiceMethod";
inline constexpr std::string_view kSerializeType = "X-NFRPC-SerializeType";
inline constexpr std::string_view kMessageID = "X-NFRPC-MessageID";
inline constexpr std::string_view kVersion = "X-NFRPC-Version";
inline constexpr std::string_view kHeartbeat = "X-NFRPC-Heartbeat";
inline constexpr std::string_view kOneway = "X-NFRPC-Oneway";
inline constexpr std::string_view kMeta = "X-NFRPC-Meta";
inline constexpr std::string_view kMessageStatusType = "X-NFRPC-MessageStatusType";
inline constexpr std::string_view kErrorMessage = "X-NFRPC-ErrorMessage";
}  // namespace header

// Metadata key that carries a non-empty "Authorization" header.
inline constexpr std::string_view kAuthKey = protocol::kAuthKey;
inline constexpr std::string_view kAllowedMethods = "GET, OPTIONS, POST, PUT";

// Builds the request message of a gateway request from its headers, taking
// the body as payload. A header that cannot be read fails the conversion.
Error requestFromHttp(HttpRequest& request, protocol::RpcMessage& message);

}  // namespace rpc::http
