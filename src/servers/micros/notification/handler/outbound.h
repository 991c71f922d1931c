// The calls the notification service makes on other services. The manager
// reaches them only through this interface; start-up installs the RPC one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace notification::handler {

// How one push ended, by whose fault: the manager drops a subscriber only
// for its own faults.
enum class PushOutcome {
  Delivered,  // the subscriber took it
  Unlisted,   // the registry lists no instance of the subscriber
  Failed,     // the subscriber did not take it: refused, silent, answered an error
  NotTried,   // this instance's fault: the name could not be looked up, the call
              // could not start, this instance was overloaded
};

// How a push started with Outbound::startPush ended.
using PushDone = std::function<void(PushOutcome)>;

class Outbound {
 public:
  virtual ~Outbound() = default;
  // Asks the user service to refresh the user; the outcome does not matter.
  virtual void UpdateUserInfo(int64_t userId) = 0;
  // Pushes `data` to the subscriber registered as `addr`. True when the
  // subscriber took it, false when the call failed.
  virtual bool OnNotification(const std::string& addr, int64_t userId, const std::string& data) = 0;
  // Pushes `data` to every subscriber in `addrs` and waits for all of them;
  // element i of the result tells whether addrs[i] took it. This one pushes
  // one after another; an implementation may push to all at once.
  virtual std::vector<bool> OnNotificationAll(const std::vector<std::string>& addrs, int64_t userId,
                                              const std::string& data) {
    std::vector<bool> delivered;
    delivered.reserve(addrs.size());
    for (const std::string& addr : addrs) delivered.push_back(OnNotification(addr, userId, data));
    return delivered;
  }
  // As OnNotificationAll, telling how each push ended. This one counts every
  // push that was not delivered as Failed.
  virtual std::vector<PushOutcome> pushAll(const std::vector<std::string>& addrs, int64_t userId,
                                           const std::string& data) {
    std::vector<PushOutcome> outcomes;
    for (bool ok : OnNotificationAll(addrs, userId, data)) {
      outcomes.push_back(ok ? PushOutcome::Delivered : PushOutcome::Failed);
    }
    return outcomes;
  }
  // Starts one push and returns; `done` runs once with how it ended, on
  // this thread (maybe before startPush returns) or on another, and must
  // not block. This one pushes on this thread, through pushAll.
  virtual void startPush(const std::string& addr, int64_t userId, const std::string& data,
                         PushDone done) {
    std::vector<PushOutcome> outcomes = pushAll({addr}, userId, data);
    done(outcomes.empty() ? PushOutcome::NotTried : outcomes.front());
  }
  // As startPush, but only when starting cannot wait (no lookup, no dial),
  // so that the thread that learnt of the previous push's end may start the
  // next one itself. False when it did not start: `done` is left as it was
  // and never runs, and the push goes through startPush on a thread that
  // may wait. This one never starts.
  virtual bool startPushNow(const std::string& addr, int64_t userId, const std::string& data,
                            PushDone& done) {
    (void)addr, (void)userId, (void)data, (void)done;
    return false;
  }
  // How long a started push may wait for its answer before the manager
  // counts it Failed and moves on; 0 when startPush bounds its pushes itself.
  virtual std::chrono::milliseconds pushTimeout() const { return {}; }
  // Told when the manager gave up on a push to `addr` after pushTimeout().
  virtual void pushTimedOut(const std::string& addr) { (void)addr; }
};

// Stands in until the real calls are installed: refreshes nothing and
// delivers nothing, so every push counts as failed rather than pretending
// the subscriber got it; the fault is this instance's, so nobody is dropped.
class NoOutbound final : public Outbound {
 public:
  void UpdateUserInfo(int64_t) override {}
  bool OnNotification(const std::string&, int64_t, const std::string&) override { return false; }
  std::vector<PushOutcome> pushAll(const std::vector<std::string>& addrs, int64_t,
                                   const std::string&) override {
    return std::vector<PushOutcome>(addrs.size(), PushOutcome::NotTried);
  }
};

}  // namespace notification::handler
