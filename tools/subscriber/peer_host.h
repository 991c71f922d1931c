// What the sample peers (subscriber, user-service stub) share: registering
// as an instance of a service and serving it on a background thread, whole
// output lines, and waiting for a stop signal.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "registry/store/registry_address.h"
#include "rpc/server/rpc_server.h"
#include "rpc/server/service.h"
#include "servers/micros/common/registry_setup.h"

namespace peers {

// Writes `line` and a line feed to standard output in one write, so that
// lines from several threads never mix, whatever stdout is.
void printLine(std::string_view line);
// The same on standard error.
void printError(std::string_view line);

// Blocks SIGINT and SIGTERM in the calling thread and every thread it
// starts later; call first thing in main.
void blockStopSignals();
// Waits until SIGINT or SIGTERM arrives.
void waitForStopSignal();

struct HostOptions {
  std::string name;                                           // service name and registry directory
  std::string registry = registry::builtinRegistryAddress();  // registry agent, host:port
  int port = 0;                                               // 0: a random free port in 6000..6999
  std::string token;   // required of every call when not empty
  rpc::PortTls tls{};  // TLS beside plain TCP when it holds a certificate
};

// One registered instance serving on a background thread.
class PeerHost {
 public:
  // Registers the instance (base, service and instance entries plus the
  // agent registration) and starts serving `service`, which must outlive
  // the host. Fails when the registry could not be written or the port not
  // listened on.
  base::Error start(const HostOptions& options, const rpc::Service& service);
  // Stops accepting and waits for the serving thread.
  void stop();
  ~PeerHost() { stop(); }

  int port() const { return port_; }

 private:
  std::shared_ptr<rpc::RpcServer> server_;
  std::thread serving_;
  // Ends after the server closed: leaves the registry then.
  std::unique_ptr<common::Registration> registration_;
  int port_ = 0;
};

}  // namespace peers
