/*
 * Keeps services and their health checks in two maps, joined by the service id stored in each
 * check, and renders both as JSON. Registration seeds the checks, recordResult moves them between
 * passing and critical, and reap removes services that have been critical for too long. One mutex
 * guards the maps and the callback. Methods through which a check is lost collect its id under the
 * lock and report it through notifyLost after releasing it.
 */
#include "agent.h"

#include <set>
#include <utility>

#include "go_duration.h"

namespace devreg {

using nlohmann::ordered_json;

Agent::Agent(const Clock& clock, std::string nodeName, std::string datacenter)
    : clock_(clock), nodeName_(std::move(nodeName)), datacenter_(std::move(datacenter)) {}

void Agent::setCheckLost(CheckLost callback) {
  Lock lock(mu_);
  checkLost_ = std::move(callback);
}

// Call without holding mu_, which is not recursive. The callback is copied under the lock and run
// outside it, so it may call back into the agent and setCheckLost may replace it meanwhile.
void Agent::notifyLost(const std::vector<std::string>& checkIds) {
  CheckLost cb;
  {
    Lock lock(mu_);
    cb = checkLost_;
  }
  if (!cb) return;
  for (const auto& id : checkIds) cb(id);
}

// Merges the definition's checks into the existing ones. Checks of this service that the
// definition no longer lists survive unless replaceExistingChecks is set.
void Agent::registerService(ServiceDefinition def, bool replaceExistingChecks) {
  std::vector<std::string> lost;
  {
    Lock lock(mu_);
    const TimePoint now = clock_.now();
    std::set<std::string> fresh;
    for (const auto& d : def.checks) {
      fresh.insert(d.id);
      auto it = checks_.find(d.id);
      if (it != checks_.end()) {
        // Re-registration keeps what the probes found so far.
        it->second.def = d;
        // Check ids are shared by all services, so registering an id that another service holds
        // moves the check to this one.
        it->second.serviceId = def.id;
        continue;
      }
      CheckState st;
      st.def = d;
      st.serviceId = def.id;
      st.status = d.status.empty() ? "critical" : d.status;
      // Starts the reaper's clock at registration, so a check that begins critical and never
      // passes can still expire.
      st.criticalSince = now;
      checks_.emplace(d.id, std::move(st));
    }
    if (replaceExistingChecks) {
      for (auto it = checks_.begin(); it != checks_.end();) {
        if (it->second.serviceId == def.id && !fresh.contains(it->first)) {
          lost.push_back(it->first);
          it = checks_.erase(it);
        } else {
          ++it;
        }
      }
    }
    // Moved last, because the loops above still read def.id and def.checks.
    services_[def.id] = std::move(def);
  }
  notifyLost(lost);
}

// The caller holds mu_ and passes the returned check ids to notifyLost once the lock is released.
std::vector<std::string> Agent::removeServiceLocked(const std::string& id) {
  std::vector<std::string> removed;
  services_.erase(id);
  for (auto it = checks_.begin(); it != checks_.end();) {
    if (it->second.serviceId == id) {
      removed.push_back(it->first);
      it = checks_.erase(it);
    } else {
      ++it;
    }
  }
  return removed;
}

bool Agent::deregisterService(const std::string& id) {
  std::vector<std::string> lost;
  {
    Lock lock(mu_);
    if (!services_.contains(id)) return false;
    lost = removeServiceLocked(id);
  }
  notifyLost(lost);
  return true;
}

ordered_json Agent::servicesJson() const {
  Lock lock(mu_);
  ordered_json out = ordered_json::object();
  for (const auto& [id, s] : services_) {
    ordered_json v;
    if (!s.kind.empty()) v["Kind"] = s.kind;
    v["ID"] = s.id;
    v["Service"] = s.name;
    v["Tags"] = s.tags;
    v["Meta"] = ordered_json::object();
    for (const auto& [k, val] : s.meta) v["Meta"][k] = val;
    v["Port"] = s.port;
    v["Address"] = s.address;
    if (!s.taggedAddresses.empty()) v["TaggedAddresses"] = s.taggedAddresses;
    v["Weights"] = {{"Passing", s.weightsPassing}, {"Warning", s.weightsWarning}};
    v["EnableTagOverride"] = s.enableTagOverride;
    v["Datacenter"] = datacenter_;
    out[id] = std::move(v);
  }
  return out;
}

ordered_json Agent::checksJson() const {
  Lock lock(mu_);
  ordered_json out = ordered_json::object();
  for (const auto& [id, c] : checks_) {
    // A check can outlive or precede its service entry; name and tags are then rendered empty.
    auto svc = services_.find(c.serviceId);
    ordered_json v;
    v["Node"] = nodeName_;
    v["CheckID"] = id;
    v["Name"] = c.def.name;
    v["Status"] = c.status;
    v["Notes"] = c.def.notes;
    v["Output"] = c.output;
    v["ServiceID"] = c.serviceId;
    v["ServiceName"] = svc == services_.end() ? "" : svc->second.name;
    v["ServiceTags"] = svc == services_.end() ? std::vector<std::string>{} : svc->second.tags;
    v["Type"] = c.def.type;
    // A zero duration means not set and is rendered as an empty string.
    v["Interval"] = c.def.intervalNs > 0 ? formatGoDuration(c.def.intervalNs) : "";
    v["Timeout"] = c.def.timeoutNs > 0 ? formatGoDuration(c.def.timeoutNs) : "";
    v["ExposedPort"] = 0;
    v["Definition"] = ordered_json::object();
    v["CreateIndex"] = 0;
    v["ModifyIndex"] = 0;
    out[id] = std::move(v);
  }
  return out;
}

std::optional<std::string> Agent::checkStatus(const std::string& checkId) const {
  Lock lock(mu_);
  auto it = checks_.find(checkId);
  if (it == checks_.end()) return std::nullopt;
  return it->second.status;
}

std::vector<TcpCheck> Agent::tcpChecks() const {
  Lock lock(mu_);
  std::vector<TcpCheck> out;
  for (const auto& [id, c] : checks_) {
    if (c.def.type == "tcp") out.push_back({id, c.def.target, c.def.intervalNs, c.def.timeoutNs});
  }
  return out;
}

// Counts consecutive results: each outcome resets the opposite counter, and the status changes
// when a streak reaches its threshold.
void Agent::recordResult(const std::string& checkId, bool ok, std::string output) {
  bool turnedCritical = false;
  {
    Lock lock(mu_);
    auto it = checks_.find(checkId);
    if (it == checks_.end()) return;
    CheckState& c = it->second;
    if (ok) {
      c.failures = 0;
      // With successBeforePassing 3, the first two successes return here, leaving status and
      // output as they were, and the third sets passing. A threshold of 0 or 1 passes at once.
      if (++c.successes < c.def.successBeforePassing) return;
      c.status = "passing";
    } else {
      c.successes = 0;
      if (++c.failures < c.def.failuresBeforeCritical) return;
      // Further failures keep the original criticalSince; renewing it would postpone the reaper
      // each time and repeat the lost notification.
      if (c.status != "critical") {
        c.criticalSince = clock_.now();
        turnedCritical = true;
      }
      c.status = "critical";
    }
    c.output = std::move(output);
  }
  if (turnedCritical) notifyLost({checkId});
}

std::vector<std::string> Agent::reap() {
  std::vector<std::string> reaped;
  std::vector<std::string> lost;
  {
    Lock lock(mu_);
    const TimePoint now = clock_.now();
    // Ids are collected first, since removing a service erases from checks_ and would upset the
    // loop over it. The set also keeps a service with two expired checks from being reaped twice.
    std::set<std::string> doomed;
    for (const auto& [id, c] : checks_) {
      // A deregisterAfterNs of 0 disables reaping. The comparison is strict: with a limit of 60 s,
      // a check critical for exactly 60 s stays.
      if (c.def.deregisterAfterNs > 0 && c.status == "critical" &&
          now - c.criticalSince > Nanos(c.def.deregisterAfterNs)) {
        doomed.insert(c.serviceId);
      }
    }
    for (const auto& sid : doomed) {
      auto removed = removeServiceLocked(sid);
      lost.insert(lost.end(), removed.begin(), removed.end());
      reaped.push_back(sid);
    }
  }
  notifyLost(lost);
  return reaped;
}

}  // namespace devreg
