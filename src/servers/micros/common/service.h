// Turns a service object into a running, registered instance: port and
// instance ID, RPC server, registry entries and agent registration, the
// service's methods, the monitor endpoint, then serving.
//
//   rpc::Service svc = describeService(handler);
//   common::RunService("notification", svc);  // serves until the server stops
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "rpc/http/http_limits.h"
#include "rpc/server/rpc_server.h"
#include "rpc/server/service.h"
#include "servers/micros/common/graceful_stop.h"
#include "servers/micros/common/registry_setup.h"
#include "servers/micros/common/stop_requests.h"
#include "servers/monitor/monitor.h"

namespace common {

// The monitor endpoint's port for a service port: 5100 for 5000, otherwise
// the port + 1000.
int monitorPort(int port);

// The steps of run that reach outside the process, replaceable for tests.
// Empty members use the real ones.
struct RunSteps {
  std::function<void(uint64_t seed)> seedRandom;
  std::function<int()> randomPort;
  std::function<std::string()> localIp;
  // Attaches the registry plug-in and makes the agent registration of the
  // instance `instanceId`; null when the registry could not be written.
  // The registration lasts as long as the server (the side service's) or
  // the serving (the foreground one).
  std::function<std::unique_ptr<Registration>(rpc::RpcServer& server, const std::string& name,
                                              const std::string& instanceId,
                                              const std::string& consulAddr, int port)>
      addRegistryPlugin;
  // Where the default registry plug-in counts its upkeep; null: nowhere.
  std::shared_ptr<registry::UpkeepFigures> upkeepFigures;
  // Starts the monitor, which shows `figures` beside its own.
  std::function<void(int port, const std::string& logPath, monitor::FigureSource figures)>
      startMonitor;
  // Watches for the request to stop a foreground server; by default SIGTERM
  // and SIGINT.
  std::function<std::unique_ptr<StopRequests>(StopRequests::Handler)> watchStop;
  // The registry and monitor steps of the stop; empty ones use the
  // registration's and the monitor's own.
  StopSteps stop;
  // How long a stop waits for the calls in flight.
  std::chrono::milliseconds stopTimeout = kDefaultStopTimeout;
  // The server's I/O threads, serving limits and figures.
  rpc::ServerOptions serverOptions;
  // Where the foreground server's worker pool gauges are registered; null:
  // nowhere.
  metrics::Registry* workerGauges = nullptr;
  // Called with the server once the service is registered, before it
  // serves; by default it opens the HTTP gateway and JSON-RPC doors.
  std::function<void(rpc::RpcServer& server)> prepareServer;
  // Bounds of the default HTTP doors and monitor.
  rpc::http::HttpLimits httpLimits{};
  // Where the service port listens: a host name or an IP address; "" is
  // every interface, IPv6 as well as IPv4.
  std::string serviceAddress;
  // Required of every call when not empty (RpcServer::requireToken).
  std::string serviceToken;
  // TLS on the service port (RpcServer::setTls); no holder: plain only.
  rpc::PortTls portTls;
  // The default monitor's settings; its port and log path come from run.
  monitor::Options monitor;
};

// Runs `rcvr` as service `name` in the foreground on a random port,
// registered at the built-in registry endpoint,
// with its monitor serving log/<name>. Returns when serving ends or when
// the registry could not be written at start. A stop request (SIGTERM,
// SIGINT) closes the listeners, takes the instance out of the registry,
// lets the calls in flight finish for up to `steps.stopTimeout`, closes the
// connections and returns.
void RunService(std::string_view name, const rpc::Service& rcvr, const RunSteps& steps = {});

// The general form. `port` 0 picks a random free port. With `foreground`
// the server serves on the calling thread (with the monitor beside it) and
// the server is returned once serving ended (after the stop above, when it
// was requested); otherwise it serves on a
// background thread as a side service and is returned at once, listening;
// dropping the last reference to it closes it and joins that thread. Null
// when the registry could not be written, the port could not be opened or
// no thread could be had: nothing is served then. `rcvr` must outlive the
// server.
std::shared_ptr<rpc::RpcServer> run(std::string_view name, const rpc::Service& rcvr,
                                    std::string_view consulAddr, bool foreground, int port,
                                    std::string_view logFilePath, const RunSteps& steps = {});

}  // namespace common
