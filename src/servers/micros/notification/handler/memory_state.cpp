#include "servers/micros/notification/handler/memory_state.h"

#include <algorithm>

namespace notification::handler {

rpc::Error MemoryState::addUser(int64_t userId) {
  std::lock_guard guard(usersMu_);
  online_.insert(userId);
  return {};
}

rpc::Error MemoryState::removeUser(int64_t userId) {
  std::lock_guard guard(usersMu_);
  online_.erase(userId);
  return {};
}

rpc::Error MemoryState::subscribe(const std::string& name, size_t maxSubscribers) {
  std::lock_guard guard(subsMu_);
  auto listed = std::find_if(subscribers_.begin(), subscribers_.end(),
                             [&](const Subscription& s) { return s.name == name; });
  if (listed != subscribers_.end()) {
    listed->token = ++lastSeq_;
    return {};
  }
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

rpc::Error MemoryState::removeSubscriptions(const std::vector<Subscription>& gone) {
  if (gone.empty()) return {};
  std::lock_guard guard(subsMu_);
  std::erase_if(subscribers_, [&](const Subscription& s) {
    return std::any_of(gone.begin(), gone.end(), [&](const Subscription& g) {
      return g.name == s.name && g.token == s.token;
    });
  });
  return {};
}

Count MemoryState::onlineCount() {
  std::lock_guard guard(usersMu_);
  return {online_.size(), {}};
}

Count MemoryState::subscriberCount() {
  std::lock_guard guard(subsMu_);
  return {subscribers_.size(), {}};
}

}  // namespace notification::handler
