// An outbound that records every call in order and fails the pushes to the
// names it is told to fail, with the outcome it is told (by default as a
// subscriber the registry no longer lists, which drops it at once). Pushes
// to names it is told to hold stay unanswered until the test answers them;
// it notes when a subscriber ever had two pushes in flight. A push whose turn
// came when the previous one ended starts on the thread that ended it
// (setStartNow(false): on the posting thread).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "servers/micros/notification/handler/outbound.h"

namespace notification::handler::testing {

class FakeOutbound : public Outbound {
 public:
  void UpdateUserInfo(int64_t userId) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back("refresh " + std::to_string(userId));
    changed_.notify_all();
  }
  bool OnNotification(const std::string& addr, int64_t userId, const std::string& data) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back("push " + addr + " " + std::to_string(userId) + " " + data);
    changed_.notify_all();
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
  void startPush(const std::string& addr, int64_t userId, const std::string& data,
                 PushDone done) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (inFlight_[addr]++ > 0) overlapped_ = true;
      if (held_.count(addr) != 0) {
        calls_.push_back("push " + addr + " " + std::to_string(userId) + " " + data);
        pending_[addr].push_back(std::move(done));
        changed_.notify_all();
        return;
      }
    }
    bool ok = OnNotification(addr, userId, data);
    std::this_thread::yield();  // gives a second push the chance to overlap
    PushOutcome outcome;
    {
      std::lock_guard<std::mutex> lock(mu_);
      outcome = ok ? PushOutcome::Delivered : failing_[addr];
      --inFlight_[addr];
    }
    done(outcome);
  }
  // Starts at once as the RPC outbound does over a live connection, unless
  // told to leave every next push to the posting thread.
  bool startPushNow(const std::string& addr, int64_t userId, const std::string& data,
                    PushDone& done) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!startNow_) return false;
    }
    startPush(addr, userId, data, std::move(done));
    return true;
  }
  void setStartNow(bool startNow) {
    std::lock_guard<std::mutex> lock(mu_);
    startNow_ = startNow;
  }
  std::chrono::milliseconds pushTimeout() const override { return timeout_; }
  void pushTimedOut(const std::string& addr) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back("timed out " + addr);
    --inFlight_[addr];
  }

  void fail(const std::string& addr, PushOutcome outcome = PushOutcome::Unlisted) {
    std::lock_guard<std::mutex> lock(mu_);
    failing_[addr] = outcome;
  }
  void heal(const std::string& addr) {
    std::lock_guard<std::mutex> lock(mu_);
    failing_.erase(addr);
  }
  // Pushes to `addr` from now on wait for answer(addr, ...).
  void hold(const std::string& addr) {
    std::lock_guard<std::mutex> lock(mu_);
    held_[addr] = true;
  }
  // Waits for the oldest unanswered push to `addr` and answers it.
  void answer(const std::string& addr, PushOutcome outcome = PushOutcome::Delivered) {
    PushDone done;
    {
      std::unique_lock<std::mutex> lock(mu_);
      changed_.wait(lock, [&] { return !pending_[addr].empty(); });
      done = std::move(pending_[addr].front());
      pending_[addr].pop_front();
      --inFlight_[addr];
    }
    done(outcome);
  }
  // Waits until `count` calls start with `prefix`; false when they did not
  // come within a minute (a pass stuck where it should not wait).
  [[nodiscard]] bool waitFor(const std::string& prefix, size_t count) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::minutes(1),
                             [&] { return countLocked(prefix) >= count; });
  }
  size_t count(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mu_);
    return countLocked(prefix);
  }
  void setPushTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
  bool overlapped() {
    std::lock_guard<std::mutex> lock(mu_);
    return overlapped_;
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  size_t countLocked(const std::string& prefix) const {
    size_t n = 0;
    for (const std::string& call : calls_) n += call.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, PushOutcome> failing_;
  std::map<std::string, bool> held_;
  std::map<std::string, std::deque<PushDone>> pending_;
  std::map<std::string, int> inFlight_;
  bool overlapped_ = false;
  bool startNow_ = true;
  std::chrono::milliseconds timeout_{0};
  std::vector<std::string> calls_;
};

}  // namespace notification::handler::testing
