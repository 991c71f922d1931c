// Decoding of PUT /v1/agent/service/register bodies with the agent's rules:
// unknown members rejected, check IDs and names generated, minimum intervals.
#include <arpa/inet.h>

#include <array>

#include "agent.h"
#include "go_duration.h"
#include "json_fields.h"

namespace devreg {
namespace {

using nlohmann::json;
namespace jf = json_fields;

// Both minimums are applied by raising a shorter value in parseCheck, not by rejecting it.
constexpr int64_t kMinInterval = kSecond;
constexpr int64_t kMinDeregisterAfter = 60 * kSecond;

// Moves an error from an Outcome of one type into a function that returns an Outcome of another.
// Call it only once ok() has returned false.
template <class T>
ApiError err(const Outcome<T>& o) {
  return o.error();
}

ApiError badCheck(std::string reason) {
  return ApiError{400, "Invalid check: " + reason};
}

// Reads the members, infers the type from the targets that are set, validates, and only then
// raises short durations, so validation sees the values as they were sent. The ID and name may
// come back empty: parseServiceRegistration fills them in, because they depend on the service and
// on the check's position.
Outcome<CheckDefinition> parseCheck(const json& c) {
  if (!c.is_object()) return jf::typeError("Check", "structs.CheckType", c);
  // Being listed here only lets a member through. Header, for example, is accepted but not copied
  // into the definition. A newly supported member must be added here as well as read below, or
  // bodies that use it are refused.
  if (auto unknown = jf::unknownMember(c, {"CheckID",
                                           "ID",
                                           "Name",
                                           "Status",
                                           "Notes",
                                           "ScriptArgs",
                                           "script_args",
                                           "Args",
                                           "HTTP",
                                           "Header",
                                           "Method",
                                           "Body",
                                           "DisableRedirects",
                                           "TCP",
                                           "TCPUseTLS",
                                           "UDP",
                                           "OSService",
                                           "Interval",
                                           "AliasNode",
                                           "AliasService",
                                           "DockerContainerID",
                                           "docker_container_id",
                                           "Shell",
                                           "GRPC",
                                           "GRPCUseTLS",
                                           "grpc_use_tls",
                                           "TLSServerName",
                                           "tls_server_name",
                                           "TLSSkipVerify",
                                           "tls_skip_verify",
                                           "Timeout",
                                           "TTL",
                                           "SuccessBeforePassing",
                                           "success_before_passing",
                                           "FailuresBeforeWarning",
                                           "failures_before_warning",
                                           "FailuresBeforeCritical",
                                           "failures_before_critical",
                                           "ProxyHTTP",
                                           "ProxyGRPC",
                                           "DeregisterCriticalServiceAfter",
                                           "deregister_critical_service_after",
                                           "OutputMaxSize",
                                           "output_max_size",
                                           "H2PING",
                                           "H2PingUseTLS",
                                           "ServiceID",
                                           "service_id"})) {
    return jf::decodeError("json: unknown field \"" + *unknown + "\"");
  }
  CheckDefinition d;
  auto id = jf::getString(c, "CheckID");
  if (!id.ok()) return err(id);
  d.id = id.value();
  // CheckID wins over ID: the second spelling is read, and its type checked, only when the first
  // gave an empty string.
  if (d.id.empty()) {
    auto alt = jf::getString(c, "ID");
    if (!alt.ok()) return err(alt);
    d.id = alt.value();
  }
  for (auto [field, target] :
       {std::pair{"Name", &d.name}, std::pair{"Notes", &d.notes}, std::pair{"Status", &d.status}}) {
    auto v = jf::getString(c, field);
    if (!v.ok()) return err(v);
    *target = v.value();
  }
  // One spelling is picked up front and used for the lookup below. If both are sent, the
  // snake_case value is ignored.
  const char* deregisterField = jf::find(c, "DeregisterCriticalServiceAfter")
                                    ? "DeregisterCriticalServiceAfter"
                                    : "deregister_critical_service_after";
  for (auto [field, target] :
       {std::pair{"Interval", &d.intervalNs}, std::pair{"Timeout", &d.timeoutNs},
        std::pair{"TTL", &d.ttlNs}, std::pair{deregisterField, &d.deregisterAfterNs}}) {
    auto v = jf::getDuration(c, field);
    if (!v.ok()) return err(v);
    *target = v.value();
  }
  for (auto [field, target] : {std::pair{"SuccessBeforePassing", &d.successBeforePassing},
                               std::pair{"FailuresBeforeCritical", &d.failuresBeforeCritical}}) {
    auto v = jf::getInt(c, field);
    if (!v.ok()) return err(v);
    *target = static_cast<int>(v.value());
  }
  // The first target that is set decides the check's type.
  bool intervalType = false;
  for (auto [field, type] : {std::pair{"TCP", "tcp"}, std::pair{"HTTP", "http"},
                             std::pair{"GRPC", "grpc"}, std::pair{"UDP", "udp"},
                             std::pair{"H2PING", "h2ping"}, std::pair{"OSService", "os_service"}}) {
    // Every target is read even after the type is settled, so a wrongly typed later member is
    // still an error. With both TCP and HTTP set, TCP comes first in the list and supplies type
    // and target, and HTTP changes neither.
    auto v = jf::getString(c, field);
    if (!v.ok()) return err(v);
    if (!v.value().empty() && d.type.empty()) {
      d.type = type;
      d.target = v.value();
    }
    intervalType = intervalType || !v.value().empty();
  }
  // The presence of the argument list is enough, as its contents are not read here. An earlier
  // target keeps its type, so HTTP together with Args stays "http".
  if (jf::find(c, "ScriptArgs") || jf::find(c, "Args")) {
    intervalType = true;
    if (d.type.empty()) d.type = "script";
  }
  // Reached without a target or script, the type is "alias" if either alias member is present and
  // "ttl" otherwise. An empty check object therefore counts as a TTL check and fails below for
  // want of a TTL.
  const bool alias = jf::find(c, "AliasService") || jf::find(c, "AliasNode");
  if (d.type.empty()) d.type = alias ? "alias" : "ttl";

  if (d.intervalNs > 0 && d.ttlNs > 0) return badCheck("Interval and TTL cannot both be specified");
  // This must come before the minimum is applied further down. Otherwise a missing interval of 0
  // would be raised to one second and accepted.
  if (intervalType && d.intervalNs <= 0) {
    return badCheck("Interval must be > 0 for Script, HTTP, H2PING, TCP, UDP or OSService checks");
  }
  // Alias checks are exempt: they need neither an interval nor a TTL.
  if (!intervalType && !alias && d.ttlNs <= 0) return badCheck("TTL must be > 0 for TTL checks");
  // An empty status is let through and stays empty in the result.
  if (!d.status.empty() && d.status != "passing" && d.status != "warning" &&
      d.status != "critical") {
    return ApiError{400, "Status for checks must 'passing', 'warning', 'critical'"};
  }
  // An Interval of "100ms" becomes 1 s, while "10s" is kept.
  if (intervalType && d.intervalNs < kMinInterval) d.intervalNs = kMinInterval;
  // Zero is left alone, so a check that did not ask for deregistration does not gain it. A value
  // of "30s" becomes 60 s.
  if (d.deregisterAfterNs > 0 && d.deregisterAfterNs < kMinDeregisterAfter) {
    d.deregisterAfterNs = kMinDeregisterAfter;
  }
  return d;
}

// Returns nullopt when all pairs pass. The limits are inclusive (64 pairs, 128 for a key, 512 for
// a value) and size() counts bytes, so a key of 100 two-byte UTF-8 characters is too long. Pairs
// are visited in key order, which decides the error reported when several are bad.
std::optional<ApiError> validateMeta(const std::map<std::string, std::string>& meta) {
  auto bad = [](std::string why) { return ApiError{400, "Invalid Service Meta: " + why}; };
  if (meta.size() > 64) return bad("Node metadata cannot contain more than 64 key/value pairs");
  for (const auto& [k, v] : meta) {
    if (k.empty()) return bad("Key cannot be blank");
    if (k.size() > 128) return bad("Key is too long (limit: 128 characters)");
    if (k.starts_with("consul-")) return bad("Key prefix 'consul-' is reserved for internal use");
    if (v.size() > 512) return bad("Value is too long (limit: 512 characters)");
  }
  return std::nullopt;
}

// inet_pton returns 1 only for a complete dotted-decimal address, so host names and an empty
// string give false.
bool isIPv4(const std::string& s) {
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

// Brackets are not part of the notation inet_pton reads: "::1" passes and "[::1]" does not.
bool isIPv6(const std::string& s) {
  in6_addr a{};
  return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

}  // namespace

// Works in three stages: decode the members with type checks, validate and fill in the service's
// own defaults, then parse the checks and derive addresses. The order matters because check IDs
// and names are built from the final service ID and name. The first error ends the parse, so the
// caller gets either a full definition or one error.
Outcome<ServiceDefinition> parseServiceRegistration(std::string_view body) {
  json j;
  try {
    j = json::parse(body);
  } catch (const json::exception& e) {
    return jf::decodeError(e.what());
  }
  if (!j.is_object()) return jf::typeError("", "structs.ServiceDefinition", j);
  if (auto unknown = jf::unknownMember(
          j, {"ID", "Name", "Tags", "Address", "TaggedAddresses", "tagged_addresses", "Meta",
              "Port", "Kind", "Proxy", "Connect", "Check", "Checks", "EnableTagOverride",
              "enable_tag_override", "Weights", "SocketPath", "Locality", "Token"})) {
    return jf::decodeError("json: unknown field \"" + *unknown + "\"");
  }
  ServiceDefinition s;
  for (auto [field, target] : {std::pair{"ID", &s.id}, std::pair{"Name", &s.name},
                               std::pair{"Kind", &s.kind}, std::pair{"Address", &s.address}}) {
    auto v = jf::getString(j, field);
    if (!v.ok()) return err(v);
    *target = v.value();
  }
  auto port = jf::getInt(j, "Port");
  if (!port.ok()) return err(port);
  s.port = port.value();
  auto tags = jf::getStrings(j, "Tags");
  if (!tags.ok()) return err(tags);
  // The value is an optional list; without one, the definition keeps its initial tags.
  if (tags.value()) s.tags = *tags.value();
  auto eto = jf::getBool(
      j, jf::find(j, "EnableTagOverride") ? "EnableTagOverride" : "enable_tag_override");
  if (!eto.ok()) return err(eto);
  s.enableTagOverride = eto.value();
  if (const json* meta = jf::find(j, "Meta")) {
    if (!meta->is_object()) return jf::typeError("Meta", "map[string]string", *meta);
    for (auto it = meta->begin(); it != meta->end(); ++it) {
      // Values are not converted: a number or boolean in Meta is a type error, so 1 must be sent
      // as "1".
      if (!it.value().is_string()) return jf::typeError("Meta", "string", it.value());
      s.meta[it.key()] = it.value().get<std::string>();
    }
  }
  // Without Weights the definition's own defaults stand. When it is given, both numbers are
  // replaced together, and only Passing has a lower bound here.
  if (const json* w = jf::find(j, "Weights")) {
    auto passing = jf::getInt(*w, "Passing");
    auto warning = jf::getInt(*w, "Warning");
    if (!passing.ok()) return err(passing);
    if (!warning.ok()) return err(warning);
    if (passing.value() < 1) {
      return ApiError{400, "Invalid Weights: Passing must be greater than 0"};
    }
    s.weightsPassing = passing.value();
    s.weightsWarning = warning.value();
  }
  // The snake_case spelling is consulted only when the other is absent; the two maps are not
  // merged.
  const json* tagged = jf::find(j, "TaggedAddresses");
  if (!tagged) tagged = jf::find(j, "tagged_addresses");
  if (tagged) {
    if (!tagged->is_object()) return jf::typeError("TaggedAddresses", "map", *tagged);
    for (auto it = tagged->begin(); it != tagged->end(); ++it) {
      auto addr = jf::getString(it.value(), "Address");
      auto p = jf::getInt(it.value(), "Port");
      if (!addr.ok()) return err(addr);
      if (!p.ok()) return err(p);
      s.taggedAddresses[it.key()] = {{"Address", addr.value()}, {"Port", p.value()}};
    }
  }

  if (s.name.empty()) return ApiError{400, "Missing service name"};
  // The ID falls back to the name, so registering "web" without an ID gives the ID "web". This has
  // to precede the check loop, which puts s.id into generated check IDs.
  if (s.id.empty()) s.id = s.name;
  // These are wildcard addresses for listening on, which clients could not use to reach the
  // service. The comparison is textual, so only these three spellings are refused.
  if (s.address == "0.0.0.0" || s.address == "::" || s.address == "[::]") {
    return ApiError{400, "Invalid service address"};
  }
  if (auto bad = validateMeta(s.meta)) return *bad;

  // The pointers refer into j, which must stay alive and unmodified until the loop below is done.
  std::vector<const json*> checkBodies;
  // An empty Check object counts as no check. Elements of Checks get no such exception: an empty
  // object there goes to parseCheck and is rejected.
  if (const json* c = jf::find(j, "Check"); c && !(c->is_object() && c->empty())) {
    checkBodies.push_back(c);
  }
  if (const json* cs = jf::find(j, "Checks")) {
    if (!cs->is_array()) return jf::typeError("Checks", "structs.CheckTypes", *cs);
    for (const auto& c : *cs) checkBodies.push_back(&c);
  }
  // Check comes first, then the elements of Checks in order. One bad check rejects the whole
  // registration.
  for (size_t i = 0; i < checkBodies.size(); ++i) {
    auto check = parseCheck(*checkBodies[i]);
    if (!check.ok()) return check.error();
    CheckDefinition d = check.value();
    if (d.id.empty()) {
      d.id = "service:" + s.id;
      // The number is the check's position among all checks, including those with their own ID.
      // For service "web" with two checks of which only the second lacks an ID, it gets
      // "service:web:2"; a lone check gets "service:web".
      if (checkBodies.size() > 1) d.id += ":" + std::to_string(i + 1);
    }
    if (d.name.empty()) d.name = "Service '" + s.name + "' check";
    s.checks.push_back(std::move(d));
  }

  if (!s.address.empty()) {
    const bool v4 = isIPv4(s.address);
    if (v4 || isIPv6(s.address)) {
      const std::array<const char*, 2> tags =
          v4 ? std::array<const char*, 2>{"lan_ipv4", "wan_ipv4"}
             : std::array<const char*, 2>{"lan_ipv6", "wan_ipv6"};
      for (const char* tag : tags) {
        // Tagged addresses sent by the client take precedence over the derived ones.
        if (!s.taggedAddresses.contains(tag)) {
          s.taggedAddresses[tag] = {{"Address", s.address}, {"Port", s.port}};
        }
      }
    }
  }
  return s;
}

}  // namespace devreg
