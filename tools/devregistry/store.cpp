/*
 * Implements the part of the store that parks and wakes blocking reads and lets time pass. A
 * change made under the lock is described by a Changes value; takeWoken turns it into the
 * callbacks to run and removes their watches, and fire runs them once the lock is gone. Nothing
 * expires by itself: session TTLs and watch deadlines take effect only when tick() is called.
 */
#include "store.h"

#include <utility>

namespace devreg {

Store::Store(const Clock& clock, std::string nodeName)
    : clock_(clock), nodeName_(std::move(nodeName)), rng_(std::random_device{}()) {}

uint64_t Store::index() const {
  Lock lock(mu_);
  return index_;
}

WatchId Store::watch(WatchScope scope, TimePoint deadline, WatchFire fire) {
  Lock lock(mu_);
  const WatchId id = nextWatchId_++;
  watches_.emplace(id, Watch{std::move(scope), deadline, std::move(fire)});
  return id;
}

size_t Store::watchCount() const {
  Lock lock(mu_);
  return watches_.size();
}

void Store::unwatch(WatchId id) {
  Lock lock(mu_);
  watches_.erase(id);
}

// The caller must hold mu_. Erasing a watch as its callback is moved out is what makes it
// one-shot.
std::vector<WatchFire> Store::takeWoken(const Changes& changes) {
  std::vector<WatchFire> woken;
  if (changes.keys.empty() && !changes.sessions) return woken;
  for (auto it = watches_.begin(); it != watches_.end();) {
    bool hit = false;
    if (it->second.scope.topic == WatchTopic::Sessions) {
      hit = changes.sessions;
    } else {
      for (const auto& key : changes.keys) {
        if (key.starts_with(it->second.scope.prefix)) {
          hit = true;
          break;
        }
      }
    }
    if (hit) {
      woken.push_back(std::move(it->second.fire));
      it = watches_.erase(it);
    } else {
      ++it;
    }
  }
  return woken;
}

void Store::fire(const std::vector<WatchFire>& fires, bool timedOut) {
  for (const auto& f : fires) f(timedOut);
}

// Lapsed sessions are handled before deadlines, so a watch that is both hit and overdue fires
// once, as a change and not as a timeout.
void Store::tick() {
  std::vector<WatchFire> woken;
  std::vector<WatchFire> expired;
  {
    Lock lock(mu_);
    const TimePoint now = clock_.now();
    std::vector<std::string> lapsed;
    for (const auto& [id, live] : sessions_) {
      if (live.expiresAt && *live.expiresAt <= now) lapsed.push_back(id);
    }
    Changes changes;
    for (const auto& id : lapsed) invalidateSession(id, changes);
    woken = takeWoken(changes);
    for (auto it = watches_.begin(); it != watches_.end();) {
      if (it->second.deadline <= now) {
        expired.push_back(std::move(it->second.fire));
        it = watches_.erase(it);
      } else {
        ++it;
      }
    }
    // Lock delays that have ended are dropped here, which keeps the map from growing.
    for (auto it = lockDelays_.begin(); it != lockDelays_.end();) {
      it = it->second <= now ? lockDelays_.erase(it) : std::next(it);
    }
  }
  fire(woken, false);
  fire(expired, true);
}

}  // namespace devreg
