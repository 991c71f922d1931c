// The registry's one in-memory store: the key-value entries, the sessions
// that hold them, the raft-like index shared by both, and the watches that
// blocking reads park on. All methods are thread-safe; watch callbacks run
// after the store's lock has been released, on the thread that made the
// change (or the one calling tick()).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "api_error.h"
#include "clock.h"

namespace devreg {

struct KvEntry {
  std::string key;
  std::string value;
  uint64_t flags = 0;
  uint64_t createIndex = 0;
  uint64_t modifyIndex = 0;
  uint64_t lockIndex = 0;
  std::string session;  // empty when unlocked
};

// A read: the matching entries (none, one, or a listing) and the index the
// answer carries in X-Consul-Index (never 0).
struct KvRead {
  std::vector<KvEntry> entries;
  uint64_t index = 1;
};

enum class KvOp { Set, Cas, Acquire, Release };

struct KvWrite {
  KvOp op = KvOp::Set;
  std::string key;
  std::string value;
  uint64_t flags = 0;
  uint64_t cas = 0;     // KvOp::Cas
  std::string session;  // KvOp::Acquire / KvOp::Release
};

enum class SessionBehavior { Release, Delete };

struct SessionServiceCheck {
  std::string id;
  std::string ns;
};

struct Session {
  std::string id;
  std::string name;
  std::string node;
  int64_t lockDelayNs = 0;
  SessionBehavior behavior = SessionBehavior::Release;
  std::string ttl;  // as given by the creator; echoed verbatim
  int64_t ttlNs = 0;
  std::optional<std::vector<std::string>> nodeChecks;
  std::optional<std::vector<SessionServiceCheck>> serviceChecks;
  std::vector<std::string> checks;
  uint64_t createIndex = 0;
  uint64_t modifyIndex = 0;
};

struct SessionRequest {
  std::string name;
  std::string node;  // empty: this agent's node
  int64_t lockDelayNs = 15'000'000'000;
  std::string behavior;
  std::string ttl;
  std::optional<std::vector<std::string>> nodeChecks;
  std::optional<std::vector<std::string>> checks;
  std::optional<std::vector<SessionServiceCheck>> serviceChecks;
};

struct SessionRead {
  std::vector<Session> sessions;
  uint64_t index = 1;
};

// Tells the state of a health check by ID: "passing", "warning",
// "critical", or nullopt when no such check is registered.
using CheckStatusLookup = std::function<std::optional<std::string>(const std::string& checkId)>;

enum class WatchTopic { Kv, Sessions };

// A KV watch fires on a change of any key that starts with prefix (so a
// single-key watch also wakes for longer keys: harmless, readers re-check).
struct WatchScope {
  WatchTopic topic = WatchTopic::Kv;
  std::string prefix;
};

using WatchId = uint64_t;
using WatchFire = std::function<void(bool timedOut)>;

class Store {
 public:
  static constexpr const char* kSerfCheck = "serfHealth";
  static constexpr int64_t kMaxLockDelayNs = 60'000'000'000;

  explicit Store(const Clock& clock, std::string nodeName = "devregistry");
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const Clock& clock() const { return clock_; }
  const std::string& nodeName() const { return nodeName_; }
  uint64_t index() const;

  KvRead get(const std::string& key) const;
  // Every entry whose key starts with prefix, in byte order.
  KvRead list(const std::string& prefix) const;
  // true/false as the API answers; an error for an unknown acquiring session.
  Outcome<bool> put(const KvWrite& write);
  // cas: delete only when the entry's ModifyIndex matches (absent key: true).
  bool remove(const std::string& key, std::optional<uint64_t> cas = std::nullopt);
  void removeTree(const std::string& prefix);

  void setCheckLookup(CheckStatusLookup lookup);
  Outcome<std::string> createSession(const SessionRequest& request);
  // nullopt when the session is unknown (or already expired).
  std::optional<Session> renewSession(const std::string& id);
  SessionRead sessionInfo(const std::string& id) const;
  SessionRead listSessions() const;
  void destroySession(const std::string& id);
  // A bound health check went critical or away: its sessions end.
  void invalidateSessionsOnCheck(const std::string& checkId);

  // One-shot: fire(false) on a matching change, fire(true) once the clock
  // passes deadline (seen by tick()). unwatch() after it fired is harmless.
  WatchId watch(WatchScope scope, TimePoint deadline, WatchFire fire);
  void unwatch(WatchId id);
  // Ends sessions whose TTL (with its grace) ran out and times out watches.
  void tick();
  // Watches still parked (blocking reads waiting).
  size_t watchCount() const;

 private:
  struct Changes {
    std::vector<std::string> keys;
    bool sessions = false;
  };
  struct Watch {
    WatchScope scope;
    TimePoint deadline;
    WatchFire fire;
  };
  struct LiveSession {
    Session session;
    std::optional<TimePoint> expiresAt;
  };
  using Lock = std::unique_lock<std::mutex>;

  uint64_t nextIndex() { return ++index_; }
  uint64_t kvIndexFloor() const { return kvTableIndex_ > 0 ? kvTableIndex_ : 1; }
  bool lockDelayed(const std::string& key, TimePoint now);
  void invalidateSession(const std::string& id, Changes& changes);
  std::optional<ApiError> checkBindable(const std::string& id) const;
  std::string newSessionId();
  // Removes the watches that the changes wake and returns their callbacks.
  std::vector<WatchFire> takeWoken(const Changes& changes);
  static void fire(const std::vector<WatchFire>& fires, bool timedOut);

  const Clock& clock_;
  const std::string nodeName_;
  mutable std::mutex mu_;
  uint64_t index_ = 10;  // clients treat 1 as "nothing yet": start well above it
  uint64_t kvTableIndex_ = 0;
  uint64_t sessionsTableIndex_ = 0;
  std::map<std::string, KvEntry> kv_;
  std::map<std::string, uint64_t> tombstones_;  // deleted key -> delete index
  std::map<std::string, TimePoint> lockDelays_;
  std::map<std::string, LiveSession> sessions_;
  CheckStatusLookup checkLookup_;
  std::map<WatchId, Watch> watches_;
  WatchId nextWatchId_ = 1;
  std::mt19937_64 rng_;
};

}  // namespace devreg
