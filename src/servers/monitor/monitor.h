// The monitor endpoint: a small HTTP server beside the service that serves
// the log directory under /logs/ and the diagnostics pages (/debug/vars,
// /debug/pprof/, /metrics), over HTTP or HTTPS.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "metrics/registry.h"
#include "rpc/http/http_limits.h"
#include "rpc/server/server_figures.h"
#include "rpc/tls/server_tls.h"
#include "servers/monitor/access.h"
#include "servers/monitor/diagnostics.h"

namespace monitor {

struct Options {
  // An IP address or a host name; "0.0.0.0" (or "") is every interface,
  // IPv6 as well as IPv4.
  std::string host = "0.0.0.0";
  int port = 0;           // 0 picks a free port (see Server::port)
  std::string logPath;    // empty: no /logs/ pages
  bool profiling = true;  // false: no /debug/pprof/ paths
  Access access{};
  // Head, body and idle time-outs of its connections; bodies stop at the
  // smaller of maxBodyBytes and what a symbol look-up needs.
  rpc::http::HttpLimits limits{};
  // With a holder the port speaks TLS with its current certificate; a
  // connection whose first bytes are not a TLS handshake is served plain,
  // or closed when tlsRequired.
  std::shared_ptr<rpc::tls::ServerTls> tls{};
  bool tlsRequired = false;
  std::chrono::milliseconds tlsHandshakeTimeout{10'000};
  // The service's own figures for /debug/vars and /metrics; empty: none.
  FigureSource figures{};
  // The job's figures, shown after those; it must outlive the server.
  // Null: a registry of the monitor's own, with the figures every process
  // has and, unless serverFigures counts, the monitor's limits.
  const metrics::Registry* registry = nullptr;
  // Where the monitor's limit hits and handler failures are counted (door
  // "monitor"), beside the service port's.
  rpc::ServerFigures serverFigures{};
};

class Server {
 public:
  virtual ~Server() = default;
  // The port actually bound.
  virtual int port() const = 0;
  // Stops serving and joins the server thread; also done by the destructor.
  virtual void stop() = 0;
};

// Binds and listens before returning, then serves on a thread of its own.
base::Result<std::unique_ptr<Server>> Start(const Options& options);

}  // namespace monitor
