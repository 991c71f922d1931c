// How an instance announces itself at start-up: the registry plug-in with
// its key-value entries and load figures, and the agent service
// registration with a TCP health check.
//
//   auto registration = common::Registration::start(server, "notification", id, consulAddr, port);
//   if (!registration) return;
//   server.registerService("notification", svc, "");  // writes the instance entry
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "registry/plugin/upkeep_figures.h"
#include "registry/store/agent_registration.h"
#include "registry/store/base_path.h"
#include "registry/store/registry_client.h"
#include "registry/store/registry_store.h"
#include "rpc/server/rpc_server.h"

namespace registry {
class MetricsRegistry;
class RegistryPlugin;
}  // namespace registry

namespace common {

using registry::kRegistryBasePath;
inline constexpr std::chrono::seconds kRegistryUpdateInterval{10};

// Settings that tests replace; the defaults are the system's.
struct RegistrySetup {
  std::chrono::milliseconds updateInterval = kRegistryUpdateInterval;
  std::chrono::milliseconds expiry{0};  // 0: the update interval
  registry::StoreOptions storeOptions;
  registry::AgentOptions agentOptions;
  std::function<std::string()> localIp;  // empty: getLocalIp
  // Where the upkeep ticks are counted; null: nowhere.
  std::shared_ptr<registry::UpkeepFigures> upkeepFigures;
};

// An instance's presence in the registry: the plug-in that keeps its
// key-value entries (attached to the server) and its agent registration
// under its instance ID. Ending it takes both away, so a start that fails
// after registering leaves nothing behind. A default-made one stands for
// an instance that registers nowhere.
class Registration {
 public:
  Registration() = default;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  // Releases the sessions and deregisters, when not done yet.
  ~Registration();

  // Starts a registry plug-in for the instance `instanceId` on `port`
  // (writing the base entry), attaches it to `s` and registers the instance
  // with the agent at `consulAddr`. Null, with the error logged, when the
  // plug-in could not start: then nothing is attached and no agent
  // registration is made.
  static std::unique_ptr<Registration> start(rpc::RpcServer& s, const std::string& name,
                                             const std::string& instanceId,
                                             const std::string& consulAddr, int port,
                                             const RegistrySetup& setup = {});

  // For an instance that stops, after its services were unregistered:
  // destroys the plug-in's registry sessions (the entries they held go with
  // them) and ends its upkeep.
  base::Error releaseSessions();
  // Removes the agent registration; nothing is sent when none was made or
  // it was removed already.
  base::Error deregister();
  // Whether the agent took a registration request (its client was made).
  bool agentRegistered() const { return agent_ != nullptr; }

  // The mean call and connection rates ("calls", "connections") of the
  // plug-in, for diagnostics; empty before the first call, connection or
  // upkeep tick.
  std::map<std::string, double> meterRates() const;

 private:
  std::string instanceId_;
  std::shared_ptr<registry::MetricsRegistry> metrics_;
  std::shared_ptr<registry::RegistryPlugin> plugin_;
  std::unique_ptr<registry::RegistryClient> agent_;
  bool released_ = false;
};

// Registers service `name` on `port` with the agent at `consulAddress`,
// under `instanceId`. The outcome is not looked at; only a client that
// cannot be created is reported, on standard output (then null).
std::unique_ptr<registry::RegistryClient> registerConsul(const std::string& consulAddress,
                                                         const std::string& name,
                                                         const std::string& instanceId, int port,
                                                         const RegistrySetup& setup = {});

}  // namespace common
