// An outbound that records every call in order and fails the pushes to the
// names it is told to fail.
#pragma once

#include <mutex>
#include <set>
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

  void fail(const std::string& addr) {
    std::lock_guard<std::mutex> lock(mu_);
    failing_.insert(addr);
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::set<std::string> failing_;
  std::vector<std::string> calls_;
};

}  // namespace notification::handler::testing
