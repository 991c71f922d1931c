#include "servers/micros/notification/handler/manager.h"

#include <algorithm>

#include "base/json_writer.h"
#include "log/log.h"
#include "servers/micros/notification/handler/memory_state.h"
#include "servers/micros/notification/handler/subscriber_name.h"
#include "servers/micros/notification/proto/records.h"

namespace notification::handler {

namespace {
std::shared_ptr<Outbound> orNoOutbound(std::shared_ptr<Outbound> outbound) {
  return outbound ? std::move(outbound) : std::make_shared<NoOutbound>();
}
std::shared_ptr<State> orMemory(std::shared_ptr<State> state) {
  return state ? std::move(state) : std::make_shared<MemoryState>();
}
}  // namespace

NotificationManager::NotificationManager(std::shared_ptr<Outbound> outbound,
                                         std::shared_ptr<State> state,
                                         std::shared_ptr<NotificationFigures> figures)
    : figures_(figures ? std::move(figures) : std::make_shared<NotificationFigures>()),
      outbound_(orNoOutbound(std::move(outbound))),
      state_(orMemory(std::move(state))) {}

std::unique_ptr<NotificationManager> newManager(std::shared_ptr<Outbound> outbound,
                                                std::shared_ptr<State> state,
                                                std::shared_ptr<NotificationFigures> figures) {
  auto m = std::make_unique<NotificationManager>(std::move(outbound), std::move(state),
                                                 std::move(figures));
  nflog::Debug("notification.manager running");
  return m;
}

base::Error NotificationManager::onUserEnter(int64_t userId) {
  return state()->addUser(userId);
}

base::Error NotificationManager::onUserExit(int64_t userId) {
  return state()->removeUser(userId);
}

const char* dropReasonName(DropReason reason) {
  switch (reason) {
    case DropReason::Unlisted:
      return "unlisted";
    case DropReason::Unreachable:
      return "unreachable";
    case DropReason::InvalidName:
      return "invalid_name";
  }
  return "unknown";
}

base::Error NotificationManager::subscribe(const std::string& addr) {
  // Every door (binary, gateway, JSON-RPC) reaches this one check.
  if (base::Error e = checkSubscriberName(addr)) {
    nflog::Debug("subscribe refused [%s]: %v", loggable(addr), e);
    return e;
  }
  return state()->subscribe(addr, rules().maxSubscribers);
}

Posted NotificationManager::post(int64_t userId, int64_t notificationId, const std::string& data) {
  std::shared_ptr<State> st = state();
  // The online check and the subscriber list in one read.
  PushPlan plan = st->plan(userId, userId != kAllUsers);
  if (plan.error) return {false, plan.error};
  if (userId != kAllUsers && !plan.online) return {false, {}};
  // The user may go offline from here on; the notification still goes out.
  proto::Notification notification{notificationId, data};
  if (notificationId <= kLastRefreshingKind) outbound()->UpdateUserInfo(userId);
  // A removal that fails leaves the failed subscribers listed until a later
  // pass drops them; the notification itself went out, so it is accepted.
  push(*st, plan.subscribers, userId, rpc::json::writeRecord(notification));
  return {true, {}};
}

bool NotificationManager::addNotification(int64_t userId, int64_t notificationId,
                                          const std::string& data) {
  return post(userId, notificationId, data).accepted;
}

base::Error NotificationManager::sendNotification(int64_t userId, const std::string& data) {
  std::shared_ptr<State> st = state();
  PushPlan plan = st->plan(userId, false);
  if (plan.error) return plan.error;
  return push(*st, plan.subscribers, userId, data);
}

base::Error NotificationManager::push(State& st, const std::vector<Subscription>& subscribers,
                                      int64_t userId, const std::string& data) {
  const SubscriberRules limits = rules();
  std::vector<std::string> addrs;
  std::vector<size_t> pushed;  // index into subscribers of each addrs entry
  std::vector<Subscription> gone;
  std::vector<DropReason> reasons;
  addrs.reserve(subscribers.size());
  for (size_t i = 0; i < subscribers.size(); ++i) {
    // A name listed by an older version, or written to Redis by hand, never
    // reaches the registry or the pool.
    if (checkSubscriberName(subscribers[i].name)) {
      gone.push_back(subscribers[i]);
      reasons.push_back(DropReason::InvalidName);
      continue;
    }
    addrs.push_back(subscribers[i].name);
    pushed.push_back(i);
  }
  std::shared_ptr<Outbound> out = outbound();
  std::vector<PushOutcome> outcomes = queues_->pushAll(out, addrs, userId, data);
  std::lock_guard pass(dropMu_);
  const auto now = limits.now();
  auto droppedAlready = [&](const Subscription& s) {
    auto it = recentlyDropped_.find(s.name);
    return it != recentlyDropped_.end() && it->second == s.token;
  };
  std::erase_if(gone, droppedAlready);  // names found invalid by another pass
  reasons.resize(gone.size());          // all InvalidName so far
  // How long each unreachable one has failed here: it stays when another
  // instance delivered to it within that time.
  std::vector<std::chrono::milliseconds> failedFor(gone.size());
  // Deliveries are recorded for the other instances (when there are any) at
  // most once per stampEvery per subscriber: enough for a window of at least
  // dropAfter, and a fraction of the passes' round trips.
  const bool shares = st.sharesDeliveries();
  const auto stampEvery = limits.dropAfter / 4;
  std::vector<Delivery> deliveries;
  std::map<std::string, Failing> failing;
  for (size_t k = 0; k < addrs.size(); ++k) {
    const Subscription& s = subscribers[pushed[k]];
    // Another pass dropped it while this one pushed: once is enough.
    if (droppedAlready(s)) continue;
    PushOutcome outcome = k < outcomes.size() ? outcomes[k] : PushOutcome::NotTried;
    auto was = failing_.find(s.name);
    // A renewed subscription starts afresh: its subscriber is back.
    bool failedBefore = was != failing_.end() && was->second.token == s.token;
    switch (outcome) {
      case PushOutcome::Delivered:
        if (shares) {
          auto [stamp, fresh] = stamped_.try_emplace(s.name, now);
          if (fresh || now - stamp->second >= stampEvery) {
            stamp->second = now;
            deliveries.push_back({s.name, now});
          }
        }
        break;
      case PushOutcome::Unlisted:
        gone.push_back(s);
        reasons.push_back(DropReason::Unlisted);
        failedFor.emplace_back(0);
        break;
      case PushOutcome::Failed:
        if (failedBefore && now - was->second.since >= limits.dropAfter) {
          gone.push_back(s);
          reasons.push_back(DropReason::Unreachable);
          failedFor.push_back(std::max(
              std::chrono::duration_cast<std::chrono::milliseconds>(now - was->second.since),
              std::chrono::milliseconds(1)));
        } else {
          failing[s.name] = failedBefore ? was->second : Failing{s.token, now};
        }
        break;
      case PushOutcome::NotTried:
        // Neither for nor against the subscriber: its record stays as it was.
        if (failedBefore) failing[s.name] = was->second;
        break;
    }
  }
  // Only subscribers of this pass are kept, so the record never outgrows
  // the list.
  failing_ = std::move(failing);
  // A stamp older than stampEvery is as good as none, so those go when the
  // record grows past the list (names dropped meanwhile).
  if (stamped_.size() > subscribers.size() + 16) {
    std::erase_if(stamped_, [&](const auto& kv) { return now - kv.second >= stampEvery; });
  }
  if (!deliveries.empty()) st.recordDeliveries(std::move(deliveries));
  if (gone.empty()) return {};
  // Dropped subscribers leave in one step, each only under the token this
  // pass saw, and an unreachable one only when no instance delivered to it
  // since its pushes from here began to fail; the rest keep their order.
  std::vector<Removal> removals;
  removals.reserve(gone.size());
  for (size_t i = 0; i < gone.size(); ++i) removals.push_back({gone[i], failedFor[i]});
  Removed removed = st.remove(removals);
  const base::Error& e = removed.error;
  for (size_t i = 0; i < gone.size(); ++i) {
    const RemoveOutcome outcome = e ? RemoveOutcome::Removed : removed.outcomes[i];
    if (outcome == RemoveOutcome::Reached) {
      // The fault is this instance's: the subscriber answers the others.
      // Its failures here count afresh, so this is asked once per dropAfter.
      failing_[gone[i].name] = Failing{gone[i].token, now};
      nflog::Release(
          "notification: subscriber [%s] kept: pushes from this instance failed for %d ms, "
          "but another instance delivered to it meanwhile",
          loggable(gone[i].name), failedFor[i].count());
      continue;
    }
    if (!e) {
      recentlyDropped_[gone[i].name] = gone[i].token;
      droppedOrder_.push_back(gone[i].name);
    }
    // Gone already, or subscribed again since: not this pass's drop.
    if (outcome == RemoveOutcome::NotListed) continue;
    nflog::Release("notification: subscriber [%s] dropped (%s)%s", loggable(gone[i].name),
                   dropReasonName(reasons[i]), e ? " but the removal failed" : "");
    if (!e) figures_->subscriberDropped(dropReasonName(reasons[i]));
    if (dropped_) dropped_(gone[i].name);
  }
  // Passes overlap only while they push, so a short memory does; it is
  // bounded like the list.
  while (droppedOrder_.size() > std::max<size_t>(limits.maxSubscribers, 16)) {
    recentlyDropped_.erase(droppedOrder_.front());
    droppedOrder_.pop_front();
  }
  return e;
}

void NotificationManager::setRules(SubscriberRules rules) {
  queues_->setMaxQueued(rules.maxQueuedPushes);
  std::lock_guard guard(sharedMu_);
  rules_ = std::move(rules);
}

SubscriberRules NotificationManager::rules() {
  std::lock_guard guard(sharedMu_);
  return rules_;
}

void NotificationManager::onDrop(std::function<void(const std::string&)> dropped) {
  std::lock_guard pass(dropMu_);
  dropped_ = std::move(dropped);
}

void NotificationManager::setOutbound(std::shared_ptr<Outbound> outbound) {
  std::lock_guard guard(sharedMu_);
  outbound_ = orNoOutbound(std::move(outbound));
}

void NotificationManager::setState(std::shared_ptr<State> state) {
  std::lock_guard guard(sharedMu_);
  state_ = orMemory(std::move(state));
}

std::shared_ptr<Outbound> NotificationManager::outbound() {
  std::lock_guard guard(sharedMu_);
  return outbound_;
}

bool NotificationManager::stateMayBlock() {
  return state()->mayBlock();
}

std::shared_ptr<State> NotificationManager::state() {
  std::lock_guard guard(sharedMu_);
  return state_;
}

std::vector<std::string> NotificationManager::subscribers() {
  std::vector<std::string> names;
  for (Subscription& s : state()->plan(kAllUsers, false).subscribers) {
    names.push_back(std::move(s.name));
  }
  return names;
}

size_t NotificationManager::subscriberCount() {
  return state()->subscriberCount().valueOr(0);
}

size_t NotificationManager::onlineCount() {
  return state()->onlineCount().valueOr(0);
}

bool NotificationManager::isOnline(int64_t userId) {
  return state()->plan(userId, true).online;
}

}  // namespace notification::handler
