// The state of the notification service: who is online and who has
// subscribed, and the push of notifications to every subscriber.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "servers/micros/notification/handler/outbound.h"

namespace notification::handler {

// User ID that stands for every user.
inline constexpr int64_t kAllUsers = -1;
// Notification kinds up to this one make the user service refresh the user.
inline constexpr int64_t kLastRefreshingKind = 2;

class manager {
 public:
  explicit manager(std::shared_ptr<Outbound> outbound);
  manager(const manager&) = delete;
  manager& operator=(const manager&) = delete;

  void onUserEnter(int64_t userId);
  void onUserExit(int64_t userId);
  // Adds a subscriber name unless the same name (byte for byte) is there.
  void subscribe(const std::string& addr);
  // False, with nothing refreshed or pushed, when the user is not online
  // (user kAllUsers always counts as online). Otherwise refreshes the user
  // for kinds up to kLastRefreshingKind, pushes the notification as JSON and
  // returns true once every subscriber has been tried.
  bool addNotification(int64_t userId, int64_t notificationId, const std::string& data);
  // Pushes `data` to every subscriber in order; a subscriber whose push
  // fails is dropped. Holds the subscriber lock for the whole pass, so
  // passes run one after another.
  void sendNotification(int64_t userId, const std::string& data);

  // Replaces the outbound calls (start-up installs the RPC ones).
  void setOutbound(std::shared_ptr<Outbound> outbound);

  // Snapshots for diagnostics and tests.
  std::vector<std::string> subscribers();
  bool isOnline(int64_t userId);
  size_t subscriberCount();
  size_t onlineCount();

 private:
  std::shared_ptr<Outbound> outbound();

  // Both locks are only ever taken exclusively and never held together.
  std::shared_mutex lock;
  std::unordered_map<int64_t, int> notification_list;  // online users; the value is always 1
  std::vector<std::string> subscriber;                 // in order of first subscription
  std::shared_mutex lockSubs;

  std::mutex outboundMu_;
  std::shared_ptr<Outbound> outbound_;
};

// A manager with no users and no subscribers; `outbound` defaults to
// NoOutbound. Logs "notification.manager running".
std::unique_ptr<manager> newManager(std::shared_ptr<Outbound> outbound = nullptr);

}  // namespace notification::handler
