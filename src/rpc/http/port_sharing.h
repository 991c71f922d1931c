// Start-up switch that opens the HTTP gateway and the JSON-RPC door on a
// server's port, next to the binary protocol.
#pragma once

#include <memory>

#include "rpc/http/http_limits.h"
#include "rpc/http/port_demux.h"
#include "rpc/server/rpc_server.h"

namespace rpc::http {

struct PortSharingOptions {
  bool gateway = true;
  bool jsonRpc = true;
  HttpLimits limits{};  // for the connections of both HTTP doors
};

// Puts a PortDemux in front of `server`'s accept path (binary door, then
// JSON-RPC, then gateway); the HTTP doors serve on the server's I/O threads
// and run their calls on its workers. Call before serving; the server keeps
// the demux and closes it when it is destroyed.
std::shared_ptr<PortDemux> enablePortSharing(RpcServer& server, PortSharingOptions options = {});

}  // namespace rpc::http
