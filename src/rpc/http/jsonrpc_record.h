// JSON-RPC 2.0 request and response objects.
//
// The request is read by the same rules as record payloads: the first JSON
// value of the body counts and what follows it is ignored, member names match
// without regard to letter case, unknown members are skipped, null leaves a
// member unset, and "params" is kept as the exact bytes of the body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace rpc::http {

inline constexpr int kParseErrorCode = -32700;
inline constexpr int kMethodNotFoundCode = -32601;
inline constexpr int kInternalErrorCode = -32603;
inline constexpr std::string_view kNoServicePathText = "must contains servicepath and method";

// A request id as it is answered: a number or a string.
struct JsonRpcId {
  bool isString = false;
  int64_t number = 0;
  std::string text;
};

struct JsonRpcRequest {
  std::optional<std::string> version;
  std::string method;
  std::optional<std::string_view> params;  // points into the body
  std::optional<JsonRpcId> id;             // absent for a notification
};

// Reads `body` into `out`; failures carry the text of the -32700 answer
// (a wrong "jsonrpc" version included).
Error readJsonRpcRequest(std::string_view body, JsonRpcRequest& out);

// Splits "service.path.Method" at the last dot; false when there is none or
// it is the first character.
bool splitMethod(std::string_view method, std::string& servicePath, std::string& name);

// The compact response texts. `result` must be one JSON value.
std::string writeJsonRpcResult(const JsonRpcId* id, std::string_view result);
std::string writeJsonRpcError(const JsonRpcId* id, int code, std::string_view message);

}  // namespace rpc::http
