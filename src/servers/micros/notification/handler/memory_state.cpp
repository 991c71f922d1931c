/*
 * Keeps the online users in a hash set and the subscriptions in a vector, in the order their names
 * were first listed. Each subscription carries a token from a growing sequence; plan copies the
 * list with its tokens, and remove takes an entry out only while name and token both still match.
 */
#include "servers/micros/notification/handler/memory_state.h"

#include <algorithm>

namespace notification::handler {

base::Error MemoryState::addUser(int64_t userId) {
  std::lock_guard guard(usersMu_);
  online_.insert(userId);
  return {};
}

base::Error MemoryState::removeUser(int64_t userId) {
  std::lock_guard guard(usersMu_);
  online_.erase(userId);
  return {};
}

base::Error MemoryState::subscribe(const std::string& name, size_t maxSubscribers) {
  std::lock_guard guard(subsMu_);
  auto listed = std::find_if(subscribers_.begin(), subscribers_.end(),
                             [&](const Subscription& s) { return s.name == name; });
  if (listed != subscribers_.end()) {
    // Renewing keeps the place but changes the token: a pass that read token 3 before this set 4
    // can no longer remove the entry.
    listed->token = ++lastSeq_;
    return {};
  }
  // Checked after the renewal above, so a full list still renews the names it holds.
  if (subscribers_.size() >= maxSubscribers) return subscribersFull(maxSubscribers);
  ++lastSeq_;
  subscribers_.push_back({name, lastSeq_, lastSeq_});
  return {};
}

PushPlan MemoryState::plan(int64_t userId, bool checkOnline) {
  PushPlan p;
  if (checkOnline) {
    std::lock_guard guard(usersMu_);
    p.online = online_.contains(userId);
    // Nothing more is needed for a user who is not online.
    if (!p.online) return p;
  }
  std::lock_guard guard(subsMu_);
  p.subscribers = subscribers_;
  return p;
}

Removed MemoryState::remove(const std::vector<Removal>& gone) {
  Removed r;
  // Outcomes run parallel to `gone`; an entry that matches nothing below keeps this value.
  r.outcomes.assign(gone.size(), RemoveOutcome::NotListed);
  if (gone.empty()) return r;
  std::lock_guard guard(subsMu_);
  std::erase_if(subscribers_, [&](const Subscription& s) {
    for (size_t i = 0; i < gone.size(); ++i) {
      if (gone[i].subscription.name == s.name && gone[i].subscription.token == s.token) {
        r.outcomes[i] = RemoveOutcome::Removed;
        return true;
      }
    }
    return false;
  });
  return r;
}

base::Result<size_t> MemoryState::onlineCount() {
  std::lock_guard guard(usersMu_);
  return online_.size();
}

base::Result<size_t> MemoryState::subscriberCount() {
  std::lock_guard guard(subsMu_);
  return subscribers_.size();
}

}  // namespace notification::handler
