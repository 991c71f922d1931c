/*
 * Describes a service to the Consul agent as JSON and sends that record, or a removal by id,
 * through a RegistryClient. registerAgentService joins the steps: it gathers settings, creates the
 * client, sends the registration and hands the client to the caller, who can use it for a later
 * removal. Both senders treat status 200 alone as success and pass transport errors on unchanged.
 */
#include "registry/store/agent_registration.h"

#include <cstdio>

#include "base/json_writer.h"

namespace registry {
namespace {

// Flushed at once, because standard output is usually buffered when it goes to a pipe or file and
// the line would otherwise appear late.
void writeStdout(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The agent reads an absent member as unset, so empty ones are left out.
void memberIfSet(rpc::json::ObjectWriter& w, std::string_view name, std::string_view value) {
  if (!value.empty()) w.member(name, value);
}

}  // namespace

std::string agentRegistrationJson(const AgentRegistration& r) {
  std::string out;
  rpc::json::ObjectWriter w(out);
  memberIfSet(w, "ID", r.id);
  memberIfSet(w, "Name", r.name);
  if (r.port != 0) w.member("Port", r.port);
  memberIfSet(w, "Address", r.address);
  w.beginObject("Check");
  w.member("Interval", "5s");
  w.member("Timeout", "10s");
  // The check target repeats address and port as one text: address "host" and port 9000 give
  // "host:9000".
  w.member("TCP", r.address + ":" + std::to_string(r.port));
  w.member("DeregisterCriticalServiceAfter", "30s");
  w.endObject();
  w.nullMember("Checks");
  // Closes the outer record; the earlier endObject() closed only "Check". The text in out is
  // complete only after this.
  w.endObject();
  return out;
}

base::Error sendAgentRegistration(RegistryClient& client, const AgentRegistration& registration) {
  HttpRequest request = RegistryClient::jsonRequest("PUT", "/v1/agent/service/register",
                                                    agentRegistrationJson(registration));
  base::Result<HttpResponse> response = client.send(request);
  if (!response) return response.error();
  if (response->status != 200) return client.unexpectedStatus(*response);
  return {};
}

base::Error sendAgentDeregistration(RegistryClient& client, std::string_view id) {
  HttpRequest request;
  request.method = "PUT";
  request.path = "/v1/agent/service/deregister/" + escapePath(id);
  base::Result<HttpResponse> response = client.send(request);
  if (!response) return response.error();
  if (response->status != 200) return client.unexpectedStatus(*response);
  return {};
}

std::unique_ptr<RegistryClient> registerAgentService(const std::string& consulAddress,
                                                     const AgentRegistration& registration,
                                                     const AgentOptions& options) {
  ClientSettings settings;  // the local agent over http unless told otherwise
  applyEnvironment(settings, ClientKind::Agent, options.env, options.warn);
  // Set after the environment was applied, so the caller's address wins over CONSUL_HTTP_ADDR.
  settings.address = consulAddress;
  base::Result<std::unique_ptr<RegistryClient>> client =
      RegistryClient::create(std::move(settings), ClientKind::Agent);
  if (!client) {
    std::string line = "consul client error :  " + client.error().text() + "\n";
    options.out ? options.out(line) : writeStdout(line);
    return nullptr;
  }
  sendAgentRegistration(**client, registration);
  return std::move(*client);
}

}  // namespace registry
