// Session half of the store: creation with Consul's validation, renewal,
// invalidation (destroy, TTL lapse, failed check) and its effect on the keys
// the session holds.
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "go_duration.h"
#include "store.h"

namespace devreg {
namespace {

// Both bounds are inclusive and apply to the TTL as requested, before the multiplier: a 10 s TTL
// is accepted and lapses after 20 s without renewal.
constexpr int64_t kTtlMin = 10 * kSecond;
constexpr int64_t kTtlMax = 24 * 3600 * kSecond;
// A session lapses only after twice its TTL: grace for slow renewals.
constexpr int64_t kTtlMultiplier = 2;

// Session IDs are generated in lower case, so lowering the caller's ID makes lookups
// case-insensitive. The cast to unsigned char is needed because tolower is undefined for negative
// values.
std::string lowered(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

void Store::setCheckLookup(CheckStatusLookup lookup) {
  Lock lock(mu_);
  checkLookup_ = std::move(lookup);
}

// Expects mu_ to be held, and calls the lookup under it, so the lookup must not call back into the
// store: the mutex is not recursive. The serf check counts as passing without a lookup, which lets
// default sessions be created before any check is registered. A "warning" check can still be
// bound.
std::optional<ApiError> Store::checkBindable(const std::string& id) const {
  std::optional<std::string> status;
  if (id == kSerfCheck) {
    status = "passing";
  } else if (checkLookup_) {
    status = checkLookup_(id);
  }
  if (!status) return ApiError{500, "Missing check '" + id + "' registration"};
  if (*status == "critical") return ApiError{500, "Check '" + id + "' is in critical state"};
  return std::nullopt;
}

// Formats 128 random bits as 8-4-4-4-12 hex digits: 36 characters plus the terminator fit in buf.
// The caller must hold mu_, since both rng_ and sessions_ are used, and must insert the ID before
// letting go of it.
std::string Store::newSessionId() {
  for (;;) {
    const uint64_t hi = rng_();
    const uint64_t lo = rng_();
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(hi >> 32),
                  static_cast<unsigned>((hi >> 16) & 0xffff), static_cast<unsigned>(hi & 0xffff),
                  static_cast<unsigned>(lo >> 48),
                  static_cast<unsigned long long>(lo & 0xffffffffffffULL));
    if (!sessions_.contains(buf)) return buf;
  }
}

// Request fields are validated first without the lock. Check states, the new ID, the index and the
// insertion then share one locked section, so a failure leaves the store and its index untouched.
Outcome<std::string> Store::createSession(const SessionRequest& req) {
  Session s;
  s.name = req.name;
  if (req.behavior.empty() || req.behavior == "release") {
    s.behavior = SessionBehavior::Release;
  } else if (req.behavior == "delete") {
    s.behavior = SessionBehavior::Delete;
  } else {
    return ApiError{500, "Invalid Behavior setting '" + req.behavior + "'"};
  }
  if (!req.ttl.empty()) {
    std::string err;
    auto ttl = parseGoDuration(req.ttl, &err);
    if (!ttl) return ApiError{500, "Session TTL '" + req.ttl + "' invalid: " + err};
    // A TTL of zero, such as "0s", skips the range check and means that the session does not
    // expire.
    if (*ttl != 0 && (*ttl < kTtlMin || *ttl > kTtlMax)) {
      return ApiError{500, "Invalid Session TTL '" + std::to_string(*ttl) + "', must be between [" +
                               formatGoDuration(kTtlMin) + "=" + formatGoDuration(kTtlMax) + "]"};
    }
    s.ttl = req.ttl;
    s.ttlNs = *ttl;
  }
  if (!req.node.empty() && req.node != nodeName_) {
    return ApiError{500, "Missing node registration"};
  }
  s.node = nodeName_;
  s.lockDelayNs = req.lockDelayNs;
  // With neither list given a session binds to the node's serf check. The
  // older "Checks" list stands for the node checks when those are not given.
  if (req.nodeChecks) {
    s.nodeChecks = req.nodeChecks;
    if (req.checks) s.checks = *req.checks;
  } else {
    s.nodeChecks = req.checks ? *req.checks : std::vector<std::string>{kSerfCheck};
  }
  s.serviceChecks = req.serviceChecks;

  std::vector<WatchFire> woken;
  std::string id;
  {
    Lock lock(mu_);
    std::vector<std::string> bound = *s.nodeChecks;
    bound.insert(bound.end(), s.checks.begin(), s.checks.end());
    if (s.serviceChecks) {
      for (const auto& sc : *s.serviceChecks) bound.push_back(sc.id);
    }
    // Every bound check must exist and not be critical. The first that fails rejects the session.
    for (const auto& check : bound) {
      if (auto err = checkBindable(check)) return *err;
    }
    id = newSessionId();
    s.id = id;
    s.createIndex = s.modifyIndex = nextIndex();
    sessionsTableIndex_ = s.createIndex;
    LiveSession live{s, std::nullopt};
    if (s.ttlNs > 0) live.expiresAt = clock_.now() + Nanos(s.ttlNs * kTtlMultiplier);
    sessions_.emplace(id, std::move(live));
    // Watches are collected under the lock but fired after it is released, so a callback may call
    // the store again without deadlocking.
    woken = takeWoken(Changes{{}, true});
  }
  fire(woken, false);
  return id;
}

// Restarts the full grace period from now: a 15 s TTL gives 30 s more. No index changes and no
// watch wakes, as the expiry is not part of what readers see.
std::optional<Session> Store::renewSession(const std::string& id) {
  Lock lock(mu_);
  auto it = sessions_.find(lowered(id));
  if (it == sessions_.end()) return std::nullopt;
  LiveSession& live = it->second;
  if (live.session.ttlNs > 0) {
    live.expiresAt = clock_.now() + Nanos(live.session.ttlNs * kTtlMultiplier);
  }
  return live.session;
}

SessionRead Store::sessionInfo(const std::string& id) const {
  Lock lock(mu_);
  SessionRead read;
  auto it = sessions_.find(lowered(id));
  if (it != sessions_.end()) read.sessions.push_back(it->second.session);
  // The index is that of the session table, not of this session, so it is usable even when nothing
  // was found. The lower bound of 1 covers a table that has not changed yet.
  read.index = std::max<uint64_t>(sessionsTableIndex_, 1);
  return read;
}

SessionRead Store::listSessions() const {
  Lock lock(mu_);
  SessionRead read;
  for (const auto& [id, live] : sessions_) read.sessions.push_back(live.session);
  // The map is ordered by random ID; sorting by createIndex lists sessions in order of creation.
  std::sort(read.sessions.begin(), read.sessions.end(),
            [](const Session& a, const Session& b) { return a.createIndex < b.createIndex; });
  read.index = std::max<uint64_t>(sessionsTableIndex_, 1);
  return read;
}

void Store::destroySession(const std::string& id) {
  std::vector<WatchFire> woken;
  {
    Lock lock(mu_);
    Changes changes;
    invalidateSession(lowered(id), changes);
    woken = takeWoken(changes);
  }
  fire(woken, false);
}

void Store::invalidateSessionsOnCheck(const std::string& checkId) {
  std::vector<WatchFire> woken;
  {
    Lock lock(mu_);
    // IDs are copied before anything is removed: invalidateSession erases from sessions_, which
    // would break this iteration, and goes on using the ID after the erase.
    std::vector<std::string> ids;
    for (const auto& [id, live] : sessions_) {
      const Session& s = live.session;
      bool bound =
          std::find(s.nodeChecks->begin(), s.nodeChecks->end(), checkId) != s.nodeChecks->end() ||
          std::find(s.checks.begin(), s.checks.end(), checkId) != s.checks.end();
      if (s.serviceChecks) {
        for (const auto& sc : *s.serviceChecks) bound = bound || sc.id == checkId;
      }
      if (bound) ids.push_back(id);
    }
    Changes changes;
    for (const auto& id : ids) invalidateSession(id, changes);
    woken = takeWoken(changes);
  }
  fire(woken, false);
}

// Ends one session and releases its keys; the caller holds mu_ and passes the collected changes to
// takeWoken. An unknown ID changes nothing, not even the index. The session table and all affected
// keys share one new index, so readers see the end as a single change.
void Store::invalidateSession(const std::string& id, Changes& changes) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  const Session s = std::move(it->second.session);
  sessions_.erase(it);
  const uint64_t idx = nextIndex();
  sessionsTableIndex_ = idx;
  changes.sessions = true;
  // The delay is capped at 60 s: a session asking for 90 s blocks its keys for 60. Zero records no
  // delay.
  const int64_t delay = std::min(s.lockDelayNs, kMaxLockDelayNs);
  const TimePoint now = clock_.now();
  for (auto kv = kv_.begin(); kv != kv_.end();) {
    if (kv->second.session != id) {
      ++kv;
      continue;
    }
    changes.keys.push_back(kv->first);
    if (delay > 0) lockDelays_[kv->first] = now + Nanos(delay);
    kvTableIndex_ = idx;
    // Delete removes the entry and leaves a tombstone with the index of the deletion. Release
    // keeps the value and only clears the holder, which still counts as a modification.
    if (s.behavior == SessionBehavior::Delete) {
      tombstones_[kv->first] = idx;
      kv = kv_.erase(kv);
    } else {
      kv->second.session.clear();
      kv->second.modifyIndex = idx;
      ++kv;
    }
  }
}

}  // namespace devreg
