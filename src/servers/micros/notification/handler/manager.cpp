#include "servers/micros/notification/handler/manager.h"

#include <algorithm>

#include "log/log.h"
#include "rpc/codec/json_writer.h"
#include "servers/micros/notification/proto/records.h"

namespace notification::handler {

namespace {
std::shared_ptr<Outbound> orNoOutbound(std::shared_ptr<Outbound> outbound) {
  return outbound ? std::move(outbound) : std::make_shared<NoOutbound>();
}
}  // namespace

manager::manager(std::shared_ptr<Outbound> outbound)
    : outbound_(orNoOutbound(std::move(outbound))) {}

std::unique_ptr<manager> newManager(std::shared_ptr<Outbound> outbound) {
  auto m = std::make_unique<manager>(std::move(outbound));
  nflog::Debug("notification.manager running");
  return m;
}

void manager::onUserEnter(int64_t userId) {
  std::unique_lock guard(lock);
  notification_list.try_emplace(userId, 1);
}

void manager::onUserExit(int64_t userId) {
  std::unique_lock guard(lock);
  notification_list.erase(userId);
}

void manager::subscribe(const std::string& addr) {
  std::unique_lock guard(lockSubs);
  if (std::find(subscriber.begin(), subscriber.end(), addr) == subscriber.end()) {
    subscriber.push_back(addr);
  }
}

bool manager::addNotification(int64_t userId, int64_t notificationId, const std::string& data) {
  if (userId != kAllUsers && !isOnline(userId)) return false;
  // The user may go offline from here on; the notification still goes out.
  proto::Notification notification{notificationId, data};
  std::shared_ptr<Outbound> out = outbound();
  if (notificationId <= kLastRefreshingKind) out->UpdateUserInfo(userId);
  sendNotification(userId, rpc::json::writeRecord(notification));
  return true;
}

void manager::sendNotification(int64_t userId, const std::string& data) {
  std::shared_ptr<Outbound> out = outbound();
  std::unique_lock guard(lockSubs);
  std::vector<bool> delivered = out->OnNotificationAll(subscriber, userId, data);
  // Failed subscribers leave in one pass; the rest keep their order.
  size_t kept = 0;
  for (size_t i = 0; i < subscriber.size(); ++i) {
    if (i < delivered.size() && !delivered[i]) continue;
    if (kept != i) subscriber[kept] = std::move(subscriber[i]);
    ++kept;
  }
  subscriber.resize(kept);
}

void manager::setOutbound(std::shared_ptr<Outbound> outbound) {
  std::lock_guard guard(outboundMu_);
  outbound_ = orNoOutbound(std::move(outbound));
}

std::shared_ptr<Outbound> manager::outbound() {
  std::lock_guard guard(outboundMu_);
  return outbound_;
}

std::vector<std::string> manager::subscribers() {
  std::unique_lock guard(lockSubs);
  return subscriber;
}

size_t manager::subscriberCount() {
  std::unique_lock guard(lockSubs);
  return subscriber.size();
}

size_t manager::onlineCount() {
  std::unique_lock guard(lock);
  return notification_list.size();
}

bool manager::isOnline(int64_t userId) {
  std::unique_lock guard(lock);
  return notification_list.contains(userId);
}

}  // namespace notification::handler
