#include "servers/micros/notification/handler/manager.h"

#include "base/json_writer.h"
#include "log/log.h"
#include "servers/micros/notification/handler/memory_state.h"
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

manager::manager(std::shared_ptr<Outbound> outbound, std::shared_ptr<State> state)
    : outbound_(orNoOutbound(std::move(outbound))), state_(orMemory(std::move(state))) {}

std::unique_ptr<manager> newManager(std::shared_ptr<Outbound> outbound,
                                    std::shared_ptr<State> state) {
  auto m = std::make_unique<manager>(std::move(outbound), std::move(state));
  nflog::Debug("notification.manager running");
  return m;
}

rpc::Error manager::onUserEnter(int64_t userId) {
  return state()->addUser(userId);
}

rpc::Error manager::onUserExit(int64_t userId) {
  return state()->removeUser(userId);
}

rpc::Error manager::subscribe(const std::string& addr) {
  return state()->subscribe(addr);
}

Posted manager::post(int64_t userId, int64_t notificationId, const std::string& data) {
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

bool manager::addNotification(int64_t userId, int64_t notificationId, const std::string& data) {
  return post(userId, notificationId, data).accepted;
}

rpc::Error manager::sendNotification(int64_t userId, const std::string& data) {
  std::shared_ptr<State> st = state();
  PushPlan plan = st->plan(userId, false);
  if (plan.error) return plan.error;
  return push(*st, plan.subscribers, userId, data);
}

rpc::Error manager::push(State& st, const std::vector<Subscription>& subscribers, int64_t userId,
                         const std::string& data) {
  std::vector<std::string> addrs;
  addrs.reserve(subscribers.size());
  for (const Subscription& s : subscribers) addrs.push_back(s.name);
  std::shared_ptr<Outbound> out = outbound();
  std::lock_guard pass(passMu_);
  std::vector<bool> delivered = out->OnNotificationAll(addrs, userId, data);
  std::vector<Subscription> failed;
  for (size_t i = 0; i < subscribers.size(); ++i) {
    if (i < delivered.size() && !delivered[i]) failed.push_back(subscribers[i]);
  }
  // Failed subscribers leave in one step; the rest keep their order.
  return st.removeSubscriptions(failed);
}

void manager::setOutbound(std::shared_ptr<Outbound> outbound) {
  std::lock_guard guard(sharedMu_);
  outbound_ = orNoOutbound(std::move(outbound));
}

void manager::setState(std::shared_ptr<State> state) {
  std::lock_guard guard(sharedMu_);
  state_ = orMemory(std::move(state));
}

std::shared_ptr<Outbound> manager::outbound() {
  std::lock_guard guard(sharedMu_);
  return outbound_;
}

std::shared_ptr<State> manager::state() {
  std::lock_guard guard(sharedMu_);
  return state_;
}

std::vector<std::string> manager::subscribers() {
  std::vector<std::string> names;
  for (Subscription& s : state()->plan(kAllUsers, false).subscribers) {
    names.push_back(std::move(s.name));
  }
  return names;
}

size_t manager::subscriberCount() {
  return state()->subscriberCount().n;
}

size_t manager::onlineCount() {
  return state()->onlineCount().n;
}

bool manager::isOnline(int64_t userId) {
  return state()->plan(userId, true).online;
}

}  // namespace notification::handler
