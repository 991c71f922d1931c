#include "servers/micros/notification/handler/subscriber_queues.h"

#include <chrono>
#include <condition_variable>
#include <optional>

namespace notification::handler {

// The pushes of one notification. Fields other than the first three are
// guarded by SubscriberQueues::mu_.
struct SubscriberQueues::Pass {
  using Clock = std::chrono::steady_clock;
  Pass(const std::vector<std::string>& a, int64_t u, const std::string& d)
      : addrs(a),
        userId(u),
        data(d),
        outcomes(a.size(), PushOutcome::NotTried),
        ended(a.size(), false),
        deadlines(a.size()),
        left(a.size()) {}

  const std::vector<std::string> addrs;
  const int64_t userId;
  const std::string data;

  std::vector<PushOutcome> outcomes;
  std::vector<bool> ended;
  std::vector<std::optional<Clock::time_point>> deadlines;  // of pushes started
  std::vector<size_t> ready;  // pushes whose turn came, not yet started
  size_t left;                // pushes not ended
  std::condition_variable changed;
};

std::shared_ptr<SubscriberQueues> SubscriberQueues::create(size_t maxQueued) {
  return std::shared_ptr<SubscriberQueues>(new SubscriberQueues(maxQueued));
}

SubscriberQueues::SubscriberQueues(size_t maxQueued) : maxQueued_(maxQueued) {}

void SubscriberQueues::setMaxQueued(size_t maxQueued) {
  std::lock_guard lock(mu_);
  maxQueued_ = maxQueued;
}

size_t SubscriberQueues::busySubscribers() {
  std::lock_guard lock(mu_);
  return busy_.size();
}

std::vector<PushOutcome> SubscriberQueues::pushAll(const std::shared_ptr<Outbound>& out,
                                                   const std::vector<std::string>& addrs,
                                                   int64_t userId, const std::string& data) {
  auto pass = std::make_shared<Pass>(addrs, userId, data);
  const auto timeout = out->pushTimeout();
  std::shared_ptr<SubscriberQueues> self = shared_from_this();
  std::vector<std::string> timedOut;

  std::unique_lock lock(mu_);
  // Every queue gets this notification in one step, so all subscribers see
  // the same order of notifications.
  for (size_t i = 0; i < addrs.size(); ++i) {
    auto [it, idle] = busy_.try_emplace(addrs[i]);
    if (idle) {
      pass->ready.push_back(i);
    } else if (it->second.size() < maxQueued_) {
      it->second.push_back({pass, i});
    } else {
      pass->ended[i] = true;  // outcome stays NotTried
      --pass->left;
    }
  }
  while (pass->left > 0) {
    if (!pass->ready.empty()) {
      std::vector<size_t> ready;
      ready.swap(pass->ready);
      const auto now = Pass::Clock::now();
      if (timeout.count() > 0) {
        for (size_t i : ready) pass->deadlines[i] = now + timeout;
      }
      // Pushes start outside the lock: an outbound may report the outcome
      // before startPush returns.
      lock.unlock();
      for (size_t i : ready) {
        out->startPush(pass->addrs[i], pass->userId, pass->data,
                       [self, pass, i](PushOutcome outcome) {
                         std::lock_guard done(self->mu_);
                         self->endLocked(pass, i, outcome);
                       });
      }
      lock.lock();
      continue;
    }
    std::optional<Pass::Clock::time_point> first;
    for (size_t i = 0; i < addrs.size(); ++i) {
      if (!pass->ended[i] && pass->deadlines[i] && (!first || *pass->deadlines[i] < *first)) {
        first = pass->deadlines[i];
      }
    }
    if (!first) {
      pass->changed.wait(lock);
      continue;
    }
    pass->changed.wait_until(lock, *first);
    // A subscriber that did not answer in time fails, and its queue moves
    // on; its answer, should it still come, is ignored.
    const auto now = Pass::Clock::now();
    for (size_t i = 0; i < addrs.size(); ++i) {
      if (!pass->ended[i] && pass->deadlines[i] && *pass->deadlines[i] <= now) {
        endLocked(pass, i, PushOutcome::Failed);
        timedOut.push_back(addrs[i]);
      }
    }
  }
  std::vector<PushOutcome> outcomes = pass->outcomes;
  lock.unlock();
  for (const std::string& addr : timedOut) out->pushTimedOut(addr);
  return outcomes;
}

void SubscriberQueues::endLocked(const std::shared_ptr<Pass>& pass, size_t index,
                                 PushOutcome outcome) {
  if (pass->ended[index]) return;
  pass->ended[index] = true;
  pass->outcomes[index] = outcome;
  if (--pass->left == 0) pass->changed.notify_one();
  auto it = busy_.find(pass->addrs[index]);
  if (it == busy_.end()) return;
  if (it->second.empty()) {
    busy_.erase(it);
    return;
  }
  Waiting next = std::move(it->second.front());
  it->second.pop_front();
  next.pass->ready.push_back(next.index);
  next.pass->changed.notify_one();
}

}  // namespace notification::handler
