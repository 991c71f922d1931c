#include "rpc/http/port_sharing.h"

#include "rpc/http/http_gateway.h"
#include "rpc/http/jsonrpc_endpoint.h"

namespace rpc::http {

std::shared_ptr<PortDemux> enablePortSharing(RpcServer& server, PortSharingOptions options) {
  auto demux = std::make_shared<PortDemux>(server);
  if (options.jsonRpc) {
    auto door = demux->addDoor({matchJsonRpcHead});
    auto endpoint = std::make_shared<JsonRpcEndpoint>(server);
    demux->startDoorServer([door, endpoint] { endpoint->serve(*door); });
  }
  if (options.gateway) {
    auto door = demux->addDoor({matchHttpMethod});
    auto gateway = std::make_shared<HttpGateway>(server);
    demux->startDoorServer([door, gateway] { gateway->serve(*door); });
  }
  server.setRouter(demux);
  return demux;
}

}  // namespace rpc::http
