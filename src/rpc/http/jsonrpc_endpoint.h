// The JSON-RPC 2.0 door: every path and method of its connections takes one
// request object, whose "method" is "servicePath.Method" and whose "params"
// become the JSON payload of the call. The gateway's Meta header carries
// request metadata in and reply metadata out.
#pragma once

#include <memory>

#include "rpc/http/http_message.h"
#include "rpc/server/rpc_server.h"

namespace rpc::http {

class JsonRpcEndpoint : public HttpHandler, public std::enable_shared_from_this<JsonRpcEndpoint> {
 public:
  explicit JsonRpcEndpoint(RpcServer& server) : server_(server) {}

  void handle(HttpRequest request, Responder respond) override;
  metrics::Door door() const override { return metrics::Door::JsonRpc; }

 private:
  RpcServer& server_;
};

}  // namespace rpc::http
