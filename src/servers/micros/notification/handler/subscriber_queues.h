// One push queue per subscriber, so that notifications posted at the same
// time go out side by side while each subscriber still gets them one at a
// time and in the order they were accepted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "servers/micros/notification/handler/outbound.h"

namespace notification::handler {

// Queues are made when a push finds its subscriber busy and go away when
// they run empty, so only subscribers with a push in flight cost memory.
// No thread of its own: each posting thread starts its notification's
// pushes to idle subscribers, and the thread that learns of a push's end
// starts that subscriber's next one when it can do so without waiting,
// else hands it to the posting thread that waits for it.
class SubscriberQueues : public std::enable_shared_from_this<SubscriberQueues> {
 public:
  // Waiting pushes per subscriber (the one in flight not counted).
  static constexpr size_t kDefaultMaxQueued = 256;

  static std::shared_ptr<SubscriberQueues> create(size_t maxQueued = kDefaultMaxQueued);
  SubscriberQueues(const SubscriberQueues&) = delete;
  SubscriberQueues& operator=(const SubscriberQueues&) = delete;

  void setMaxQueued(size_t maxQueued);

  // Pushes `data` to each of `addrs` and waits until every push ended;
  // element i tells how the push to addrs[i] ended. The order in which
  // calls get here (under one lock) is the order each subscriber receives
  // them; a push starts only once the subscriber answered (or ran out of
  // out.pushTimeout() on) the previous one. A push that finds
  // maxQueued pushes waiting for its subscriber is not made: NotTried,
  // this instance's overload.
  std::vector<PushOutcome> pushAll(const std::shared_ptr<Outbound>& out,
                                   const std::vector<std::string>& addrs, int64_t userId,
                                   const std::string& data);

  // Subscribers with a push in flight; for tests and diagnostics.
  size_t busySubscribers();

 private:
  struct Pass;
  struct Waiting {
    std::shared_ptr<Pass> pass;
    size_t index;
  };

  explicit SubscriberQueues(size_t maxQueued);
  // The callback that reports how push `index` of `pass` ended.
  PushDone onEnd(const std::shared_ptr<Pass>& pass, size_t index);
  // Records how a push ended and starts its subscriber's next push, on
  // the thread that learnt of the end (the client's event loop, mostly):
  // a hand-over to the posting thread would cost a wake-up per push.
  void ended(const std::shared_ptr<Pass>& pass, size_t index, PushOutcome outcome);
  // Starts a push whose turn came, here when the outbound can do so
  // without waiting, else through its posting thread. Caller holds no lock.
  void startNext(Waiting next);
  // startNext's step for one push.
  void startOne(Waiting next);
  // Records how push `index` of `pass` ended and gives its subscriber's
  // turn to the next waiting push, returned in `next` (its deadline runs
  // from now); a second report of the same push (a late answer after its
  // deadline) changes nothing. True when that was the pass's last push.
  // Caller holds mu_.
  bool endLocked(const std::shared_ptr<Pass>& pass, size_t index, PushOutcome outcome,
                 std::optional<Waiting>& next);

  std::mutex mu_;
  // A subscriber listed here has a push in flight; its deque holds the
  // ones waiting behind it, oldest first.
  std::map<std::string, std::deque<Waiting>> busy_;
  size_t maxQueued_;
};

}  // namespace notification::handler
