/*
 * Hands a connection's close to the pool, which drops the client kept under this service name.
 */
#include "servers/micros/common/clientevent.h"

#include "log/log.h"
#include "servers/micros/common/clientpool.h"

namespace common {

rpc::Error client_event::ClientConnectionClose(rpc::client::ServerConnection&) {
  nflog::Debug("client_event.ClientConnectionClose [%s]", serviceName);
  pool_.RemoveClient(serviceName);
  return {};
}

}  // namespace common
