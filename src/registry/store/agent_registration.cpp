#include "registry/store/agent_registration.h"

#include <cstdio>

#include "base/json_writer.h"

namespace registry {
namespace {

void member(std::string& out, std::string_view name, std::string_view value) {
  if (value.empty()) return;
  if (out.back() != '{') out.push_back(',');
  rpc::json::appendString(out, name);
  out.push_back(':');
  rpc::json::appendString(out, value);
}

void writeStdout(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string agentRegistrationJson(const AgentRegistration& r) {
  std::string out = "{";
  member(out, "ID", r.id);
  member(out, "Name", r.name);
  if (r.port != 0) {
    if (out.back() != '{') out.push_back(',');
    out += "\"Port\":";
    rpc::json::appendInt(out, r.port);
  }
  member(out, "Address", r.address);
  if (out.back() != '{') out.push_back(',');
  out += "\"Check\":{";
  member(out, "Interval", "5s");
  member(out, "Timeout", "10s");
  member(out, "TCP", r.address + ":" + std::to_string(r.port));
  member(out, "DeregisterCriticalServiceAfter", "30s");
  out += "},\"Checks\":null}";
  return out;
}

rpc::Error sendAgentRegistration(RegistryClient& client, const AgentRegistration& registration) {
  HttpRequest request = RegistryClient::jsonRequest("PUT", "/v1/agent/service/register",
                                                    agentRegistrationJson(registration));
  HttpResponse response;
  if (auto err = client.send(request, response)) return err;
  if (response.status != 200) return client.unexpectedStatus(response);
  return {};
}

rpc::Error sendAgentDeregistration(RegistryClient& client, std::string_view id) {
  HttpRequest request;
  request.method = "PUT";
  request.path = "/v1/agent/service/deregister/" + escapePath(id);
  HttpResponse response;
  if (auto err = client.send(request, response)) return err;
  if (response.status != 200) return client.unexpectedStatus(response);
  return {};
}

std::unique_ptr<RegistryClient> registerAgentService(const std::string& consulAddress,
                                                     const AgentRegistration& registration,
                                                     const AgentOptions& options) {
  ClientSettings settings;  // the local agent over http unless told otherwise
  applyEnvironment(settings, ClientKind::Agent, options.env, options.warn);
  settings.address = consulAddress;
  std::unique_ptr<RegistryClient> client;
  if (rpc::Error err = RegistryClient::create(std::move(settings), ClientKind::Agent, client)) {
    std::string line = "consul client error :  " + err.text() + "\n";
    options.out ? options.out(line) : writeStdout(line);
    return nullptr;
  }
  sendAgentRegistration(*client, registration);
  return client;
}

}  // namespace registry
