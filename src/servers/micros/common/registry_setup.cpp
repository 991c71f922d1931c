/*
 * Announces an instance in two places, the registry's key-value entries through a plug-in and the
 * agent through a service registration, and takes both back. Registration::start builds and starts
 * the plug-in, attaches it to the server, then calls registerConsul. releaseSessions and
 * deregister each act once, so a stop may call them explicitly and the destructor then finds
 * nothing left to do.
 */
#include "servers/micros/common/registry_setup.h"

#include "log/log.h"
#include "registry/plugin/registry_plugin.h"
#include "servers/micros/common/address.h"

namespace common {
namespace {

std::string localIpOf(const RegistrySetup& setup) {
  return setup.localIp ? setup.localIp() : getLocalIp();
}

}  // namespace

std::unique_ptr<Registration> Registration::start(rpc::RpcServer& s, const std::string& name,
                                                  const std::string& instanceId,
                                                  const std::string& consulAddr, int port,
                                                  const RegistrySetup& setup) {
  auto metrics = std::make_shared<registry::MetricsRegistry>();
  registry::RegistryPluginSettings settings;
  settings.serviceAddress = formatServiceAddress(localIpOf(setup), port);
  settings.registryAddresses = {consulAddr};
  settings.basePath = kRegistryBasePath;
  // Shared with the registration, so meterRates reads the same meters the plug-in was given.
  settings.metrics = metrics;
  settings.updateInterval = setup.updateInterval;
  settings.expiry = setup.expiry;
  settings.storeOptions = setup.storeOptions;
  settings.upkeepFigures = setup.upkeepFigures;
  auto plugin = std::make_shared<registry::RegistryPlugin>(std::move(settings));
  // Started before it is attached, so a failure returns with the server untouched.
  if (base::Error err = plugin->start()) {
    nflog::Release("%v", err.text());
    return nullptr;
  }
  auto registration = std::make_unique<Registration>();
  registration->instanceId_ = instanceId;
  registration->metrics_ = std::move(metrics);
  // Copied here because the next line moves the local pointer into the server; releaseSessions
  // needs the plug-in later.
  registration->plugin_ = plugin;
  s.addPlugin(std::move(plugin));
  // May be null when no client could be made; start still succeeds, and deregister then sends
  // nothing.
  registration->agent_ = registerConsul(consulAddr, name, instanceId, port, setup);
  return registration;
}

Registration::~Registration() {
  (void)releaseSessions();
  (void)deregister();
}

base::Error Registration::releaseSessions() {
  if (!plugin_ || released_) return {};
  // Set before the call, so a release that fails is not tried again by the destructor.
  released_ = true;
  return plugin_->releaseSessions();
}

base::Error Registration::deregister() {
  if (!agent_) return {};
  // Taken out of the member first: a second call returns at once, even if this request fails, and
  // agentRegistered turns false.
  std::unique_ptr<registry::RegistryClient> agent = std::move(agent_);
  return registry::sendAgentDeregistration(*agent, instanceId_);
}

std::map<std::string, double> Registration::meterRates() const {
  return metrics_ ? metrics_->rates() : std::map<std::string, double>{};
}

std::unique_ptr<registry::RegistryClient> registerConsul(const std::string& consulAddress,
                                                         const std::string& name,
                                                         const std::string& instanceId, int port,
                                                         const RegistrySetup& setup) {
  registry::AgentRegistration registration;
  registration.id = instanceId;
  registration.name = name;
  registration.port = port;
  registration.address = localIpOf(setup);
  return registry::registerAgentService(consulAddress, registration, setup.agentOptions);
}

}  // namespace common
