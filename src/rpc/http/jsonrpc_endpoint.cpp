#include "rpc/http/jsonrpc_endpoint.h"

#include "base/url_query.h"
#include "rpc/http/gateway_request.h"
#include "rpc/http/handler_guard.h"
#include "rpc/http/jsonrpc_record.h"
#include "rpc/http/query_form.h"

namespace rpc::http {

namespace {

HttpResponse jsonResponse(std::string body) {
  HttpResponse response;
  response.set("Content-Type", "application/json");
  response.body = std::move(body);
  return response;
}

struct Call {
  protocol::RpcMessage message;
  std::optional<JsonRpcId> id;
  bool methodOk = false;
  std::shared_ptr<const ConnectionInfo> connection;
  int64_t readTime = 0;
};

Call prepare(const HttpRequest& request, JsonRpcRequest& rpc) {
  Call call;
  call.id = std::move(rpc.id);
  call.connection = request.connection;
  call.readTime = request.readTime;
  protocol::RpcMessage& m = call.message;
  m.setMessageType(protocol::MessageType::Request);
  m.setSerializeType(protocol::SerializeType::JSON);
  m.setOneway(!call.id);
  m.metadata().emplace();
  std::string servicePath;
  std::string method;
  call.methodOk = splitMethod(rpc.method, servicePath, method);
  if (!call.methodOk) return call;
  m.setServicePath(std::move(servicePath));
  m.setMethod(std::move(method));
  if (rpc.params) m.setPayload(std::string(*rpc.params));
  // A Meta header that reads only in part still gives the pairs it could.
  if (std::string_view meta = request.header(header::kMeta); !meta.empty()) {
    (void)parseQuery(meta, *m.metadata());
  }
  if (std::string_view auth = request.header("Authorization"); !auth.empty()) {
    (*m.metadata())[std::string(kAuthKey)] = std::string(auth);
  }
  return call;
}

// The answer to a call that has an id. Reply metadata travels in the Meta
// header, as from the gateway, when the reply has any. A call the server
// `refused` gets that error.
HttpResponse answer(RpcServer& server, Call& call, const Error& refused) {
  const JsonRpcId* id = call.id ? &*call.id : nullptr;
  if (!call.methodOk) {
    return jsonResponse(writeJsonRpcError(id, kMethodNotFoundCode, kNoServicePathText));
  }
  CallResult result = refused ? RpcServer::refusedCall(call.message, refused)
                              : server.serveCall(call.connection, call.readTime, call.message);
  if (result.error) {
    return jsonResponse(writeJsonRpcError(id, kInternalErrorCode, result.error.text()));
  }
  const protocol::RpcMessage& reply = result.reply;
  if (reply.payload().empty()) {
    HttpResponse failure;
    failure.status = 500;
    failure.set("Content-Type", "text/plain; charset=utf-8");
    failure.body =
        "json: error calling MarshalJSON for type json.RawMessage: unexpected end of JSON input\n";
    return failure;
  }
  HttpResponse response = jsonResponse(writeJsonRpcResult(id, reply.payload()));
  if (reply.metadata() && !reply.metadata()->empty()) {
    response.set(header::kMeta, base::url::encodeQuery(*reply.metadata()));
  }
  return response;
}

}  // namespace

void JsonRpcEndpoint::handle(HttpRequest request, Responder respond) {
  JsonRpcRequest rpc;
  if (Error e = readJsonRpcRequest(request.body, rpc)) {
    return respond(jsonResponse(writeJsonRpcError(nullptr, kParseErrorCode, e.text())));
  }
  auto call = std::make_shared<Call>(prepare(request, rpc));
  if (!call->id) {
    // A notification is answered at once; nobody hears how the call went.
    // Until its task has run (or been dropped) it counts against its
    // connection's detached calls, which hold the connection's next
    // request back at their bound.
    std::shared_ptr<DetachedCalls> running;
    if (request.detached) {
      request.detached->started();
      running = std::shared_ptr<DetachedCalls>(
          request.detached.get(),
          [keep = request.detached](DetachedCalls* calls) { calls->finished(); });
    }
    respond(HttpResponse());
    server_.submitCall([self = shared_from_this(), call, running = std::move(running)] {
      try {
        if (call->methodOk)
          (void)self->server_.serveCall(call->connection, call->readTime, call->message);
      } catch (...) {
        reportHandlerFailure(self->server_.figures(), metrics::Site::JsonRpc,
                             peerOf(call->connection));
      }
    });
    return;
  }
  server_.submitCall(
      [self = shared_from_this(), call, respond = std::move(respond)](const Error& refused) {
        runGuarded(self->server_.figures(), self->door(), peerOf(call->connection), respond,
                   [&] { respond(answer(self->server_, *call, refused)); });
      });
}

}  // namespace rpc::http
