#include "servers/micros/common/registry_setup.h"

#include <mutex>

#include "log/log.h"
#include "registry/plugin/registry_plugin.h"
#include "servers/micros/common/address.h"

namespace common {

std::unique_ptr<registry::RegistryClient> consul_client;

namespace {

// Guards what the last started plug-in left for diagnostics and stopping.
std::mutex metricsMutex;
std::shared_ptr<registry::MetricsRegistry> lastMetrics;
std::shared_ptr<registry::RegistryPlugin> lastPlugin;

std::string localIpOf(const RegistrySetup& setup) {
  return setup.localIp ? setup.localIp() : getLocalIp();
}

}  // namespace

bool addRegistryPlugin(rpc::RpcServer& s, const std::string& name, const std::string& consulAddr,
                       int port) {
  return addRegistryPlugin(s, name, consulAddr, port, RegistrySetup{});
}

bool addRegistryPlugin(rpc::RpcServer& s, const std::string& name, const std::string& consulAddr,
                       int port, const RegistrySetup& setup) {
  auto metrics = std::make_shared<registry::MetricsRegistry>();
  registry::RegistryPluginSettings settings;
  settings.serviceAddress = formatServiceAddress(localIpOf(setup), port);
  settings.registryAddresses = {consulAddr};
  settings.basePath = kRegistryBasePath;
  settings.metrics = metrics;
  settings.updateInterval = setup.updateInterval;
  settings.expiry = setup.expiry;
  settings.storeOptions = setup.storeOptions;
  auto plugin = std::make_shared<registry::RegistryPlugin>(std::move(settings));
  if (base::Error err = plugin->start()) {
    nflog::Release("%v", err.text());
    return false;
  }
  {
    std::lock_guard lock(metricsMutex);
    lastMetrics = metrics;
    lastPlugin = plugin;
  }
  s.addPlugin(plugin);
  registerConsul(consulAddr, name, port, setup);
  return true;
}

void registerConsul(const std::string& consulAddress, const std::string& name, int port) {
  registerConsul(consulAddress, name, port, RegistrySetup{});
}

void registerConsul(const std::string& consulAddress, const std::string& name, int port,
                    const RegistrySetup& setup) {
  registry::AgentRegistration registration;
  registration.id = serviceId;
  registration.name = name;
  registration.port = port;
  registration.address = localIpOf(setup);
  auto client = registry::registerAgentService(consulAddress, registration, setup.agentOptions);
  if (client) consul_client = std::move(client);
}

base::Error releaseRegistrySessions() {
  std::shared_ptr<registry::RegistryPlugin> plugin;
  {
    std::lock_guard lock(metricsMutex);
    plugin = lastPlugin;
  }
  return plugin ? plugin->releaseSessions() : base::Error{};
}

base::Error deregisterConsul() {
  if (!consul_client) return {};
  return registry::sendAgentDeregistration(*consul_client, serviceId);
}

std::map<std::string, double> registryMeterRates() {
  std::shared_ptr<registry::MetricsRegistry> metrics;
  {
    std::lock_guard lock(metricsMutex);
    metrics = lastMetrics;
  }
  return metrics ? metrics->rates() : std::map<std::string, double>{};
}

}  // namespace common
