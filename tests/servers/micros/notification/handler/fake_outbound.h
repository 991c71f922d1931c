// An outbound that records every call in order and fails the pushes to the
// names it is told to fail, with the outcome it is told (by default as a
// subscriber the registry no longer lists, which drops it at once).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "servers/micros/notification/handler/outbound.h"

namespace notification::handler::testing {

class FakeOutbound : public Outbound {
 public:
  void UpdateUserInfo(int64_t userId) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back("refresh " + std::to_string(userId));
  }
  bool OnNotification(const std::string& addr, int64_t userId, const std::string& data) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back("push " + addr + " " + std::to_string(userId) + " " + data);
    return failing_.count(addr) == 0;
  }
  std::vector<PushOutcome> pushAll(const std::vector<std::string>& addrs, int64_t userId,
                                   const std::string& data) override {
    std::vector<PushOutcome> outcomes;
    for (const std::string& addr : addrs) {
      bool ok = OnNotification(addr, userId, data);
      std::lock_guard<std::mutex> lock(mu_);
      outcomes.push_back(ok ? PushOutcome::Delivered : failing_[addr]);
    }
    return outcomes;
  }

  void fail(const std::string& addr, PushOutcome outcome = PushOutcome::Unlisted) {
    std::lock_guard<std::mutex> lock(mu_);
    failing_[addr] = outcome;
  }
  void heal(const std::string& addr) {
    std::lock_guard<std::mutex> lock(mu_);
    failing_.erase(addr);
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, PushOutcome> failing_;
  std::vector<std::string> calls_;
};

}  // namespace notification::handler::testing
