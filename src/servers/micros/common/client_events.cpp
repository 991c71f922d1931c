/*
 * Passes a connection's close on to the pool, which drops the whole client held under this service
 * name.
 */
#include "servers/micros/common/client_events.h"

#include "log/log.h"
#include "servers/micros/common/client_pool.h"

namespace common {

base::Error ClientEvents::clientConnectionClose(rpc::client::ServerConnection&) {
  nflog::Debug("client_event.ClientConnectionClose [%s]", serviceName);
  pool_.removeClient(serviceName);
  return {};
}

}  // namespace common
