// The agent's local services and their health checks: registration as the
// agent endpoint validates it, check state kept across re-registration, and
// the reaper that removes a service whose check stayed critical too long.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_error.h"
#include "clock.h"

namespace devreg {

struct CheckDefinition {
  std::string id;
  std::string name;
  std::string notes;
  std::string status;  // initial status; empty means critical
  std::string type;    // "tcp", "http", "ttl", ...
  std::string target;  // host:port for tcp, URL for http
  int64_t intervalNs = 0;
  int64_t timeoutNs = 0;
  int64_t ttlNs = 0;
  int64_t deregisterAfterNs = 0;
  int successBeforePassing = 0;
  int failuresBeforeCritical = 0;
};

struct ServiceDefinition {
  std::string id;
  std::string name;
  std::string kind;
  std::string address;
  int64_t port = 0;
  std::vector<std::string> tags;
  std::map<std::string, std::string> meta;
  nlohmann::ordered_json taggedAddresses = nlohmann::ordered_json::object();
  int64_t weightsPassing = 1;
  int64_t weightsWarning = 1;
  bool enableTagOverride = false;
  std::vector<CheckDefinition> checks;
};

// Decodes and validates a registration body, filling in generated check IDs
// and names; the errors carry the agent's 400 texts.
Outcome<ServiceDefinition> parseServiceRegistration(std::string_view body);

struct TcpCheck {
  std::string checkId;
  std::string address;
  int64_t intervalNs = 0;
  int64_t timeoutNs = 0;
  friend bool operator==(const TcpCheck&, const TcpCheck&) = default;
};

class Agent {
 public:
  // Called (outside the agent's lock) when a check turns critical or is
  // removed, so that sessions bound to it can end.
  using CheckLost = std::function<void(const std::string& checkId)>;

  Agent(const Clock& clock, std::string nodeName, std::string datacenter);

  void setCheckLost(CheckLost callback);
  void registerService(ServiceDefinition def, bool replaceExistingChecks);
  bool deregisterService(const std::string& id);

  nlohmann::ordered_json servicesJson() const;
  nlohmann::ordered_json checksJson() const;
  std::optional<std::string> checkStatus(const std::string& checkId) const;
  std::vector<TcpCheck> tcpChecks() const;

  // A probe's outcome; ignored when the check is gone meanwhile.
  void recordResult(const std::string& checkId, bool ok, std::string output);
  // Deregisters every service with a check critical for longer than its
  // DeregisterCriticalServiceAfter; returns their IDs.
  std::vector<std::string> reap();

 private:
  struct CheckState {
    CheckDefinition def;
    std::string serviceId;
    std::string status;
    std::string output;
    TimePoint criticalSince;
    int successes = 0;
    int failures = 0;
  };
  using Lock = std::unique_lock<std::mutex>;

  std::vector<std::string> removeServiceLocked(const std::string& id);
  void notifyLost(const std::vector<std::string>& checkIds);

  const Clock& clock_;
  const std::string nodeName_;
  const std::string datacenter_;
  mutable std::mutex mu_;
  std::map<std::string, ServiceDefinition> services_;
  std::map<std::string, CheckState> checks_;
  CheckLost checkLost_;
};

}  // namespace devreg
