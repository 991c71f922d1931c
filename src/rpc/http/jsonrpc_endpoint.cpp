#include "rpc/http/jsonrpc_endpoint.h"

#include "rpc/http/http_gateway.h"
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
};

Call prepare(const HttpRequest& request, JsonRpcRequest& rpc) {
  Call call;
  call.id = std::move(rpc.id);
  call.connection = request.connection;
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

// The response text of a call that has an id.
std::string run(RpcServer& server, Call& call, bool& writable) {
  writable = true;
  const JsonRpcId* id = call.id ? &*call.id : nullptr;
  if (!call.methodOk) return writeJsonRpcError(id, kMethodNotFoundCode, kNoServicePathText);
  CallContext ctx;
  ctx.connection = call.connection;
  CallResult result = server.dispatchCall(ctx, call.message);
  if (result.error) return writeJsonRpcError(id, kInternalErrorCode, result.error.text());
  if (result.reply.payload().empty()) {
    writable = false;
    return "json: error calling MarshalJSON for type json.RawMessage: unexpected end of JSON input";
  }
  return writeJsonRpcResult(id, result.reply.payload());
}

}  // namespace

void JsonRpcEndpoint::serve(DoorListener& door) {
  serveDoor(door, shared_from_this());
}

void JsonRpcEndpoint::handle(HttpRequest request, Responder respond) {
  JsonRpcRequest rpc;
  if (Error e = readJsonRpcRequest(request.body, rpc)) {
    return respond(jsonResponse(writeJsonRpcError(nullptr, kParseErrorCode, e.text())));
  }
  auto call = std::make_shared<Call>(prepare(request, rpc));
  if (!call->id) {
    // A notification is answered at once; nobody hears how the call went.
    respond(HttpResponse());
    server_.submitCall([self = shared_from_this(), call] {
      if (!call->methodOk) return;
      CallContext ctx;
      ctx.connection = call->connection;
      (void)self->server_.dispatchCall(ctx, call->message);
    });
    return;
  }
  server_.submitCall([self = shared_from_this(), call, respond = std::move(respond)]() mutable {
    bool writable = true;
    std::string body = run(self->server_, *call, writable);
    if (writable) return respond(jsonResponse(std::move(body)));
    HttpResponse failure;
    failure.status = 500;
    failure.set("Content-Type", "text/plain; charset=utf-8");
    failure.body = std::move(body) + "\n";
    respond(std::move(failure));
  });
}

}  // namespace rpc::http
