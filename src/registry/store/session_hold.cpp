// The session step of a put with a lifetime: find or create the session
// that holds the entry, take the entry for it, and renew it.
#include <fmt/format.h>

#include "base/json_writer.h"
#include "registry/store/kv_codec.h"
#include "registry/store/registry_store.h"

namespace registry {
namespace {

// Tries follow each other with no pause; kRetryTakeAfter applies only inside takeEntry.
constexpr int kSessionAttempts = 5;
constexpr std::chrono::seconds kRetryTakeAfter{5};

struct SessionRequest {
  std::string Behavior;
  std::string LockDelay;
  std::string TTL;
};
NF_RECORD(SessionRequest, "registry.SessionRequest", Behavior, LockDelay, TTL)

}  // namespace

// Succeeds on the first good try. The errors of failed tries are dropped, so after five of them
// the caller sees only kSessionFailure.
base::Error RegistryStore::holdWithSession(const std::string& key,
                                           std::chrono::milliseconds lifetime) {
  for (int attempt = 0; attempt < kSessionAttempts; ++attempt) {
    if (trySessionOnce(key, lifetime).ok()) return {};
  }
  return base::Error::failed(kSessionFailure);
}

base::Error RegistryStore::trySessionOnce(const std::string& key,
                                          std::chrono::milliseconds lifetime) {
  base::Result<EntryState> current = readEntry(key, {});
  if (!current) return current.error();
  std::string session = current->session;
  // An entry that already has a session keeps it, whichever store created it, and is only renewed;
  // lifetime matters only when a session is created here.
  if (!current->found || session.empty()) {
    base::Result<std::string> created = createSession(lifetime);
    if (!created) return created.error();
    session = std::move(*created);
    // Can block for as long as another session holds the entry, and reports nothing back.
    takeEntry(key, session);
  }
  return renewSession(session);
}

base::Result<std::string> RegistryStore::createSession(std::chrono::milliseconds lifetime) {
  // The TTL is half the lifetime: 45000 ms becomes 22500 ms, written "22.5s".
  SessionRequest body{"delete", "1ms", formatDuration(lifetime / 2)};
  HttpRequest r = RegistryClient::jsonRequest("PUT", "/v1/session/create",
                                              rpc::json::writeRecord(body, {.escapeHtml = false}));
  r.cancel = &closing_;
  base::Result<HttpResponse> resp = client_->send(r);
  if (!resp) return resp.error();
  if (resp->status != 200) return client_->unexpectedStatus(*resp);
  auto parsed = parseSessionId(resp->body);
  if (!parsed) return base::Error::failed("malformed registry answer to session create");
  // Recorded before the entry is taken, so releaseSessions can destroy the session even if a later
  // step fails.
  std::lock_guard lock(sessionsMutex_);
  sessions_.push_back(*parsed);
  return std::move(*parsed);
}

// Swaps the ids out under the lock, so no request runs while holding it. Each id is tried once; a
// failed one is not put back. Unlike create and renew, these requests are not tied to closing_.
base::Error RegistryStore::releaseSessions() {
  std::vector<std::string> sessions;
  {
    std::lock_guard lock(sessionsMutex_);
    sessions.swap(sessions_);
  }
  base::Error first;
  for (const std::string& session : sessions) {
    HttpRequest r;
    r.method = "PUT";
    r.path = "/v1/session/destroy/" + escapePath(session);
    base::Result<HttpResponse> resp = client_->send(r);
    base::Error err = resp.error();
    // A 404 means the session is already gone, which is as good as destroyed. Other failures don't
    // stop the loop; the first is returned.
    if (resp && resp->status != 200 && resp->status != 404) err = client_->unexpectedStatus(*resp);
    if (err && !first) first = std::move(err);
  }
  return first;
}

// Not holding the entry is no failure of the put: the session still gets
// renewed and the value written, only without the session's lifetime.
void RegistryStore::takeEntry(const std::string& key, const std::string& session) {
  const Query waitQuery{{"wait", formatWait(kBlockingWait)}};
  uint64_t releaseIndex = 0;
  while (!closing_.load()) {
    Query q = waitQuery;
    // Sent only after another holder was seen: if it was found at index 42, the next read carries
    // index=42.
    if (releaseIndex != 0) q["index"] = std::to_string(releaseIndex);
    base::Result<EntryState> state = readEntry(key, std::move(q));
    if (!state) return;
    // Other flags mark an entry not written by acquire, which would overwrite its value and flags.
    if (state->found && state->flags != kLockFlags) return;
    if (state->found && state->session == session) {
      startWatcher(key, session);
      return;
    }
    if (state->found && !state->session.empty()) {
      // Held by another session: block until the entry changes.
      releaseIndex = state->index;
      continue;
    }
    // The entry is free or absent, so the old index no longer applies; the next round reads the
    // current state.
    releaseIndex = 0;
    base::Result<bool> taken = acquire(key, session);
    if (!taken) return;
    if (*taken) {
      startWatcher(key, session);
      return;
    }
    // The registry refused without an error. If another session won meanwhile, wait on its index
    // at once; otherwise pause before trying again.
    base::Result<EntryState> after = readEntry(key, waitQuery);
    if (!after) return;
    if (after->found && !after->session.empty() && after->session != session) {
      releaseIndex = after->index;
      continue;
    }
    options_.sleep(kRetryTakeAfter);
  }
}

// Writes an empty value with kLockFlags, the mark takeEntry checks for. False means the registry
// refused; an error means the request itself failed.
base::Result<bool> RegistryStore::acquire(const std::string& key, const std::string& session) {
  HttpRequest r = request("PUT", key);
  r.query = {{"acquire", session}, {"flags", std::to_string(kLockFlags)}};
  r.contentType = "application/octet-stream";
  r.body = std::string();
  base::Result<HttpResponse> resp = client_->send(r);
  if (!resp) return resp.error();
  if (resp->status != 200) return client_->unexpectedStatus(*resp);
  return resp->body.find("true") != std::string::npos;
}

base::Error RegistryStore::renewSession(const std::string& session) {
  HttpRequest r;
  r.method = "PUT";
  r.path = "/v1/session/renew/" + escapePath(session);
  r.cancel = &closing_;
  base::Result<HttpResponse> resp = client_->send(r);
  if (!resp) return resp.error();
  // A 404 (the session is gone) still counts: the registry drops what it
  // held, and the next write with a lifetime starts a new session.
  if (resp->status != 200 && resp->status != 404) {
    return base::Error::failed(fmt::format("Unexpected response code: {}", resp->status));
  }
  return {};
}

void RegistryStore::startWatcher(const std::string& key, const std::string& session) {
  std::lock_guard lock(watchersMutex_);
  // Checked under the lock, so no watcher joins the list once closing_ is seen set.
  if (closing_.load()) return;
  // Reap watchers that have ended, so the list stays short.
  for (auto it = watchers_.begin(); it != watchers_.end();) {
    if (it->done->load()) {
      // The flag is the thread's last step, so this join is brief. Erasing without it would
      // destroy a joinable std::thread and terminate the process.
      it->thread.join();
      it = watchers_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Key and session are copied because the caller's references may end first; the store itself
  // must outlive the thread.
  std::thread t([this, key, session, done] {
    watch(key, session);
    done->store(true);
  });
  watchers_.push_back(Watcher{std::move(t), std::move(done)});
}

// Follows the entry from index to index until it vanishes, changes session, a read fails or the
// store closes. It neither renews the session nor retakes the entry.
void RegistryStore::watch(const std::string& key, const std::string& session) {
  uint64_t index = 0;
  while (!closing_.load()) {
    Query q{{"consistent", ""}};
    if (index != 0) q["index"] = std::to_string(index);
    base::Result<EntryState> state = readEntry(key, std::move(q));
    if (!state) return;
    if (!state->found || state->session != session) return;
    index = state->index;
  }
}

}  // namespace registry
