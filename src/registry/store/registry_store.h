// Key-value access to the registry, in which an entry can carry a lifetime.
//
// An entry written with a lifetime is held by a registry session that drops
// the entry when it lapses; every later write of the entry with a lifetime
// renews that session. Requests are independent of one another and share
// only the HTTP client's connections, so one store serves every thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "registry/store/client_settings.h"
#include "registry/store/registry_client.h"

namespace registry {

// Marks every entry this system writes as one its sessions may take. The
// same in every peer; never change it.
inline constexpr uint64_t kLockFlags = 0x7e3a5c1d9b284f60;

inline constexpr char kKeyNotFound[] = "Key not found in store";
inline constexpr char kSessionFailure[] =
    "cannot set or renew session for ttl, unable to operate on sessions";

// How long a blocking read of this system waits at most.
inline constexpr std::chrono::seconds kBlockingWait{15};

struct StoreEntry {
  std::string key;
  std::string value;
  uint64_t index = 0;
};

// The entries under a prefix and the registry index the answer carried.
struct Listing {
  std::vector<StoreEntry> entries;
  uint64_t index = 0;
};

struct WriteOptions {
  std::chrono::milliseconds lifetime{0};  // 0: none
};

struct StoreOptions {
  EnvLookup env = &processEnv;
  WarnSink warn = &warnToConsole;
  // Waits between tries to take an entry; tests replace it.
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
};

class RegistryStore {
 public:
  // Exactly one address, host ":" port. Sends nothing.
  static base::Result<std::unique_ptr<RegistryStore>> create(
      const std::vector<std::string>& addresses, StoreOptions options);

  // Abandons blocked session watchers and waits for them to end.
  ~RegistryStore();
  RegistryStore(const RegistryStore&) = delete;
  RegistryStore& operator=(const RegistryStore&) = delete;

  base::Error put(const std::string& key, std::string_view value, const WriteOptions& options);
  base::Result<StoreEntry> get(const std::string& key);
  base::Result<bool> exists(const std::string& key);
  base::Error remove(const std::string& key);
  // Every entry under prefix except the one named prefix itself; "Key not
  // found in store" when there is none at all.
  base::Result<std::vector<StoreEntry>> list(const std::string& prefix);
  // The blocking form: answers when an entry under prefix changes after
  // `index`, or when `wait` has passed. No entry gives an empty list.
  base::Result<Listing> watchList(const std::string& prefix, uint64_t index,
                                  std::chrono::milliseconds wait);

  // Destroys every session this store created. The registry then deletes
  // the entries they held at once. A session already gone counts as done.
  base::Error releaseSessions();

  // Abandons every request under way (each answers "request cancelled")
  // and every later one: for an owner that is closing and must not wait out
  // a blocking read.
  void cancel() { closing_.store(true); }

  RegistryClient& client() { return *client_; }

 private:
  struct EntryState {
    bool found = false;
    uint64_t flags = 0;
    std::string session;
    uint64_t index = 0;  // the answer's index
  };

  RegistryStore(std::unique_ptr<RegistryClient> client, StoreOptions options);

  HttpRequest request(std::string method, const std::string& key) const;
  base::Result<EntryState> readEntry(const std::string& key, Query query);
  base::Result<Listing> listing(const std::string& prefix, Query query, bool missingIsEmpty);

  // The session step of a put with a lifetime (session_hold.cpp).
  base::Error holdWithSession(const std::string& key, std::chrono::milliseconds lifetime);
  base::Error trySessionOnce(const std::string& key, std::chrono::milliseconds lifetime);
  // The new session's id.
  base::Result<std::string> createSession(std::chrono::milliseconds lifetime);
  void takeEntry(const std::string& key, const std::string& session);
  // Whether the session took the entry.
  base::Result<bool> acquire(const std::string& key, const std::string& session);
  base::Error renewSession(const std::string& session);
  void startWatcher(const std::string& key, const std::string& session);
  void watch(const std::string& key, const std::string& session);

  std::unique_ptr<RegistryClient> client_;
  StoreOptions options_;
  std::atomic<bool> closing_{false};

  std::mutex sessionsMutex_;
  std::vector<std::string> sessions_;  // created by this store

  struct Watcher {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex watchersMutex_;
  std::vector<Watcher> watchers_;
};

}  // namespace registry
