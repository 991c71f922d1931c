#include "rpc/http/port_sharing.h"

#include "rpc/http/http_gateway.h"
#include "rpc/http/jsonrpc_endpoint.h"

namespace rpc::http {

std::shared_ptr<PortDemux> enablePortSharing(RpcServer& server, PortSharingOptions options) {
  auto demux = std::make_shared<PortDemux>(server);
  if (options.jsonRpc)
    demux->addDoor({matchJsonRpcHead}, std::make_shared<JsonRpcEndpoint>(server));
  if (options.gateway) demux->addDoor({matchHttpMethod}, std::make_shared<HttpGateway>(server));
  server.setRouter(demux);
  return demux;
}

}  // namespace rpc::http
