// Registration of the running instance as a service of the registry agent,
// with a TCP health check on its service port, so that the agent drops a
// dead instance by itself.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "registry/store/client_settings.h"
#include "registry/store/registry_client.h"

namespace registry {

struct AgentRegistration {
  std::string id;       // service name "_" address "_" port
  std::string name;     // service name
  int port = 0;         // service port
  std::string address;  // the instance's IPv4 address; may be empty
};

// The registration record as compact JSON (without the final line feed).
// Empty or zero members are left out, except "Checks", which is null.
std::string agentRegistrationJson(const AgentRegistration& registration);

struct AgentOptions {
  EnvLookup env = &processEnv;
  WarnSink warn = &warnToConsole;
  // Receives the "consul client error : " line, line feed included;
  // standard output by default.
  std::function<void(std::string_view)> out;
};

// Creates the agent client for `consulAddress` (host ":" port) with the
// environment's settings and sends the registration, whose outcome is not
// judged. When the client cannot be created the line "consul client error :
// " with the error goes to standard output and nothing is sent; the result
// is then empty. Otherwise the result is the client, for the caller to keep.
std::unique_ptr<RegistryClient> registerAgentService(const std::string& consulAddress,
                                                     const AgentRegistration& registration,
                                                     const AgentOptions& options = {});

// Sends the registration with an existing agent client.
base::Error sendAgentRegistration(RegistryClient& client, const AgentRegistration& registration);

// Removes the service registered under `id` (and its check) from the agent.
base::Error sendAgentDeregistration(RegistryClient& client, std::string_view id);

}  // namespace registry
