// JSON-RPC request reading on arbitrary bodies: "params" must be a slice of
// the body, and every answer written must be read back as one JSON object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string_view>

#include "rpc/http/jsonrpc_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  rpc::http::JsonRpcRequest request;
  base::Error error = rpc::http::readJsonRpcRequest(body, request);
  std::string answer;
  if (error) {
    answer = rpc::http::writeJsonRpcError(nullptr, rpc::http::kParseErrorCode, error.text());
  } else {
    if (request.params) {
      const char* p = request.params->data();
      if (p < body.data() || p + request.params->size() > body.data() + body.size()) std::abort();
    }
    const rpc::http::JsonRpcId* id = request.id ? &*request.id : nullptr;
    answer = rpc::http::writeJsonRpcError(id, rpc::http::kInternalErrorCode, request.method);
  }
  rpc::http::JsonRpcRequest reread;
  if (rpc::http::readJsonRpcRequest(answer, reread)) std::abort();
  return 0;
}
