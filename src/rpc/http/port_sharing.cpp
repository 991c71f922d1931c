/*
 * Builds a demultiplexer over the server, adds a door for each enabled HTTP option, then installs
 * it as the server's router.
 */
#include "rpc/http/port_sharing.h"

#include "rpc/http/http_gateway.h"
#include "rpc/http/jsonrpc_endpoint.h"

namespace rpc::http {

std::shared_ptr<PortDemux> enablePortSharing(RpcServer& server, PortSharingOptions options) {
  auto demux = std::make_shared<PortDemux>(server);
  if (options.jsonRpc) {
    auto endpoint = std::make_shared<JsonRpcEndpoint>(server);
    endpoint->setLimits(options.limits);
    demux->addDoor({matchJsonRpcHead}, std::move(endpoint));
  }
  if (options.gateway) {
    auto gateway = std::make_shared<HttpGateway>(server);
    gateway->setLimits(options.limits);
    demux->addDoor({matchHttpMethod}, std::move(gateway));
  }
  // Installed once its doors are in place; the caller's returned pointer shares this demux.
  server.setRouter(demux);
  return demux;
}

}  // namespace rpc::http
