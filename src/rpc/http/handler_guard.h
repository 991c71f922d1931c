// What an HTTP door does when its own code throws (std::bad_alloc, say):
// the failure is logged on the service log and counted, the connection
// ends, the process goes on serving.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "metrics/limits.h"
#include "rpc/http/http_message.h"
#include "rpc/server/server_figures.h"

namespace rpc::http {

// The peer's address for the log line; a request made without a connection
// (as tests do) has none.
inline std::string_view peerOf(const std::shared_ptr<const ConnectionInfo>& connection) {
  return connection ? std::string_view(connection->remoteAddress) : std::string_view("unknown");
}

// Logs a handler failure of `site` for the peer `peer` and counts it in
// `figures`; call it inside a catch block.
void reportHandlerFailure(const ServerFigures& figures, metrics::Site site, std::string_view peer);

// The answer after a failure: 500, and the connection is closed after it.
HttpResponse failureResponse();

// Runs `work`, a door's call on a worker thread. When it throws, the failure
// is reported (counted in `figures`) and `respond` gets failureResponse(),
// so that the connection never waits for an answer that will not come.
void runGuarded(const ServerFigures& figures, metrics::Door door, std::string_view peer,
                const Responder& respond, const std::function<void()>& work);

}  // namespace rpc::http
