#include "servers/micros/notification/handler/subscriber_queues.h"

#include <chrono>
#include <condition_variable>
#include <optional>

namespace notification::handler {

// The pushes of one notification. Fields after `changed` are guarded by
// SubscriberQueues::mu_.
struct SubscriberQueues::Pass {
  using Clock = std::chrono::steady_clock;
  Pass(std::shared_ptr<Outbound> o, const std::vector<std::string>& a, int64_t u,
       const std::string& d)
      : out(std::move(o)),
        timeout(out->pushTimeout()),
        addrs(a),
        userId(u),
        data(d),
        outcomes(a.size(), PushOutcome::NotTried),
        ended(a.size(), false),
        deadlines(a.size()),
        left(a.size()) {}

  const std::shared_ptr<Outbound> out;
  const std::chrono::milliseconds timeout;
  const std::vector<std::string> addrs;
  const int64_t userId;
  const std::string data;
  std::condition_variable changed;

  std::vector<PushOutcome> outcomes;
  std::vector<bool> ended;
  std::vector<std::optional<Clock::time_point>> deadlines;  // of pushes whose turn came
  std::vector<size_t> ready;  // pushes left to the posting thread to start
  size_t left;                // pushes not ended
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

PushDone SubscriberQueues::onEnd(const std::shared_ptr<Pass>& pass, size_t index) {
  return [self = shared_from_this(), pass, index](PushOutcome outcome) {
    self->ended(pass, index, outcome);
  };
}

void SubscriberQueues::ended(const std::shared_ptr<Pass>& pass, size_t index, PushOutcome outcome) {
  std::optional<Waiting> next;
  bool passDone;
  {
    std::lock_guard lock(mu_);
    passDone = endLocked(pass, index, outcome, next);
  }
  // Outside the lock, so that the woken thread does not block on it at once;
  // the pass lives while this callback holds it.
  if (passDone) pass->changed.notify_one();
  if (next) startNext(std::move(*next));
}

void SubscriberQueues::startNext(Waiting next) {
  // A push may end before startPushNow returns, and its end starts the next
  // one: such chains run here one after another rather than nested, so a
  // long queue of pushes that fail at once cannot exhaust the stack.
  struct Link {
    std::shared_ptr<SubscriberQueues> queues;
    Waiting push;
  };
  thread_local std::deque<Link>* chain = nullptr;
  if (chain) {
    chain->push_back({shared_from_this(), std::move(next)});
    return;
  }
  std::deque<Link> local;
  local.push_back({shared_from_this(), std::move(next)});
  chain = &local;
  while (!local.empty()) {
    Link link = std::move(local.front());
    local.pop_front();
    link.queues->startOne(std::move(link.push));
  }
  chain = nullptr;
}

void SubscriberQueues::startOne(Waiting w) {
  const Pass& p = *w.pass;
  PushDone done = onEnd(w.pass, w.index);
  if (p.out->startPushNow(p.addrs[w.index], p.userId, p.data, done)) return;
  // It would have to wait (to dial, to look the name up): that is for the
  // posting thread, which may.
  {
    std::lock_guard lock(mu_);
    w.pass->ready.push_back(w.index);
  }
  w.pass->changed.notify_one();
}

std::vector<PushOutcome> SubscriberQueues::pushAll(const std::shared_ptr<Outbound>& out,
                                                   const std::vector<std::string>& addrs,
                                                   int64_t userId, const std::string& data) {
  auto pass = std::make_shared<Pass>(out, addrs, userId, data);
  const auto timeout = pass->timeout;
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
      if (timeout.count() > 0) {
        const auto now = Pass::Clock::now();
        for (size_t i : ready) pass->deadlines[i] = now + timeout;
      }
      // Pushes start outside the lock: an outbound may report the outcome
      // before startPush returns.
      lock.unlock();
      for (size_t i : ready) {
        out->startPush(pass->addrs[i], pass->userId, pass->data, onEnd(pass, i));
      }
      lock.lock();
      continue;
    }
    if (timeout.count() <= 0) {
      pass->changed.wait(lock);
      continue;
    }
    // A push started by another thread got its deadline then, no earlier
    // than a timeout from now: waking by then sees it.
    auto wake = Pass::Clock::now() + timeout;
    for (size_t i = 0; i < addrs.size(); ++i) {
      if (!pass->ended[i] && pass->deadlines[i] && *pass->deadlines[i] < wake) {
        wake = *pass->deadlines[i];
      }
    }
    if (pass->changed.wait_until(lock, wake) == std::cv_status::no_timeout) continue;
    // A subscriber that did not answer in time fails, and its queue moves
    // on; its answer, should it still come, is ignored.
    const auto late = Pass::Clock::now();
    std::vector<Waiting> next;
    for (size_t i = 0; i < addrs.size(); ++i) {
      if (!pass->ended[i] && pass->deadlines[i] && *pass->deadlines[i] <= late) {
        std::optional<Waiting> n;
        endLocked(pass, i, PushOutcome::Failed, n);
        if (n) next.push_back(std::move(*n));
        timedOut.push_back(addrs[i]);
      }
    }
    if (next.empty()) continue;
    lock.unlock();
    for (Waiting& n : next) startNext(std::move(n));
    lock.lock();
  }
  std::vector<PushOutcome> outcomes = pass->outcomes;
  lock.unlock();
  for (const std::string& addr : timedOut) out->pushTimedOut(addr);
  return outcomes;
}

bool SubscriberQueues::endLocked(const std::shared_ptr<Pass>& pass, size_t index,
                                 PushOutcome outcome, std::optional<Waiting>& next) {
  if (pass->ended[index]) return false;
  pass->ended[index] = true;
  pass->outcomes[index] = outcome;
  const bool passDone = --pass->left == 0;
  auto it = busy_.find(pass->addrs[index]);
  if (it == busy_.end()) return passDone;
  if (it->second.empty()) {
    busy_.erase(it);
    return passDone;
  }
  next = std::move(it->second.front());
  it->second.pop_front();
  // Its deadline runs from now, whichever thread starts it.
  if (next->pass->timeout.count() > 0) {
    next->pass->deadlines[next->index] = Pass::Clock::now() + next->pass->timeout;
  }
  return passDone;
}

}  // namespace notification::handler
