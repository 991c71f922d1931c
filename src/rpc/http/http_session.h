// One HTTP/1.1 connection, the same for both HTTP doors of the service port
// and for the monitor: requests are read one after another (the bytes
// already read while classifying come first), each is handed to the
// handler and its answer written before the next is read, so a connection
// holds at most one answer. The rules bound it: a head over headerLimit is
// answered 431, a body over maxBodyBytes 413, a request that does not parse
// 400, each closing the connection; a head slower than headTimeout, a body
// slower than bodyTimeout, an idle gap or an answer not taken within
// idleTimeout close it without an answer. While its detached calls are at
// their bound, the next request is not read. A handler that throws closes
// the connection; serving goes on.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "metrics/door.h"
#include "metrics/limits.h"
#include "rpc/http/http_limits.h"
#include "rpc/http/http_message.h"
#include "rpc/server/port_stream.h"
#include "rpc/server/server_figures.h"

namespace rpc::http {

// What tells one kind of session from another: its bounds and where its
// events are counted.
struct SessionRules {
  HttpLimits limits{};
  size_t headerLimit = kHeaderLimit;
  // Where limits hit and handler failures are counted: under which site,
  // into which figures (by default none).
  metrics::Site site = metrics::Site::Gateway;
  ServerFigures figures{};
  // The door the connection is counted open under and that its calls name;
  // none for the monitor.
  std::optional<metrics::Door> door{};
};

// The rules of a door's connections: its handler's limits, counted under it
// in `figures`.
SessionRules doorRules(const HttpHandler& handler, const ServerFigures& figures);

// Serves `stream` (plain or TLS) until either side ends it; `recorded` is
// what was read from it already (decrypted). Returns at once.
void serveHttpSession(PortStream stream, std::string recorded, std::shared_ptr<HttpHandler> handler,
                      const SessionRules& rules);

}  // namespace rpc::http
