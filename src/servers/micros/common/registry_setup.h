// How an instance announces itself at start-up: the registry plug-in with
// its key-value entries and load figures, and the agent service
// registration with a TCP health check.
//
//   if (!common::addRegistryPlugin(server, "notification", consulAddr, port)) return;
//   server.RegisterService("notification", svc, "");  // writes the instance entry
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "registry/store/agent_registration.h"
#include "registry/store/base_path.h"
#include "registry/store/registry_client.h"
#include "registry/store/registry_store.h"
#include "rpc/server/rpc_server.h"

namespace common {

using registry::kRegistryBasePath;
inline constexpr std::chrono::seconds kRegistryUpdateInterval{10};

// The agent client kept once the registration was sent; nothing reads it.
extern std::unique_ptr<registry::RegistryClient> consul_client;

// Settings that tests replace; the defaults are the system's.
struct RegistrySetup {
  std::chrono::milliseconds updateInterval = kRegistryUpdateInterval;
  std::chrono::milliseconds expiry{0};  // 0: the update interval
  registry::StoreOptions storeOptions;
  registry::AgentOptions agentOptions;
  std::function<std::string()> localIp;  // empty: getLocalIp
};

// Starts a registry plug-in for the instance on `port` (writing the base
// entry), attaches it to `s` and registers the instance with the agent at
// `consulAddr`. False, with the error logged, when the plug-in could not
// start: then nothing is attached and no agent registration is made.
bool addRegistryPlugin(rpc::RpcServer& s, const std::string& name, const std::string& consulAddr,
                       int port);
bool addRegistryPlugin(rpc::RpcServer& s, const std::string& name, const std::string& consulAddr,
                       int port, const RegistrySetup& setup);

// Registers service `name` on `port` with the agent at `consulAddress`,
// under the instance ID serviceId. The outcome is not looked at; only a
// client that cannot be created is reported, on standard output.
void registerConsul(const std::string& consulAddress, const std::string& name, int port);
void registerConsul(const std::string& consulAddress, const std::string& name, int port,
                    const RegistrySetup& setup);

// For an instance that stops, after its services were unregistered:
// destroys the registry sessions of the last plug-in started (the entries
// they held go with them) and ends that plug-in's upkeep.
base::Error releaseRegistrySessions();
// Removes the agent registration made at start (instance ID serviceId);
// nothing is sent when no registration was made.
base::Error deregisterConsul();

// The mean call and connection rates ("calls", "connections") of the
// instance's last plug-in, for diagnostics; empty before any plug-in
// started or before the first call, connection or upkeep tick.
std::map<std::string, double> registryMeterRates();

}  // namespace common
