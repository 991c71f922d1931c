// The memory engine: the state of one process, gone when it ends.
#pragma once

#include <mutex>
#include <unordered_set>

#include "servers/micros/notification/handler/state.h"

namespace notification::handler {

class MemoryState final : public State {
 public:
  bool mayBlock() const override { return false; }
  base::Error addUser(int64_t userId) override;
  base::Error removeUser(int64_t userId) override;
  base::Error subscribe(const std::string& name, size_t maxSubscribers) override;
  PushPlan plan(int64_t userId, bool checkOnline) override;
  // One instance: no other delivers, so windows spare nobody.
  Removed remove(const std::vector<Removal>& gone) override;
  base::Result<size_t> onlineCount() override;
  base::Result<size_t> subscriberCount() override;

 private:
  // Two locks, never held together: user updates do not wait for
  // subscriptions and the other way round.
  std::mutex usersMu_;
  std::unordered_set<int64_t> online_;
  std::mutex subsMu_;
  std::vector<Subscription> subscribers_;
  int64_t lastSeq_ = 0;
};

}  // namespace notification::handler
