// The HTTP gateway: calls service methods through plain HTTP requests whose
// protocol headers (kHeaderPrefix followed by the field name) say what to
// call, and carries the reply back in the body and the same headers.
//
//   POST /notification HTTP/1.1
//   X-NFRPC-ServiceMethod: SayHello
//   X-NFRPC-SerializeType: 1
//
//   {"Name":"gate"}
#pragma once

#include <memory>
#include <string_view>

#include "rpc/http/gateway_request.h"
#include "rpc/http/http_message.h"
#include "rpc/server/rpc_server.h"

namespace rpc::http {

class HttpGateway : public HttpHandler, public std::enable_shared_from_this<HttpGateway> {
 public:
  // Calls run on the server's workers; `server` must outlive the gateway's
  // connections.
  explicit HttpGateway(RpcServer& server) : server_(server) {}

  void handle(HttpRequest request, Responder respond) override;
  void doorClosed() override;

 private:
  void call(HttpRequest request, Responder respond);

  RpcServer& server_;
};

}  // namespace rpc::http
