// The state of the notification service: who is online and who has
// subscribed, and the push of notifications to every subscriber.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "servers/micros/notification/handler/outbound.h"
#include "servers/micros/notification/handler/state.h"

namespace notification::handler {

// User ID that stands for every user.
inline constexpr int64_t kAllUsers = -1;
// Notification kinds up to this one make the user service refresh the user.
inline constexpr int64_t kLastRefreshingKind = 2;

// The outcome of a posted notification: accepted or not, or the error that
// kept the state from being read (the notification then went nowhere).
struct Posted {
  bool accepted = false;
  rpc::Error error;
};

// The rules of the service over a State (memory or Redis, chosen at start).
// The errors returned are the state's: with the memory engine there are none.
class manager {
 public:
  explicit manager(std::shared_ptr<Outbound> outbound, std::shared_ptr<State> state = nullptr);
  manager(const manager&) = delete;
  manager& operator=(const manager&) = delete;

  rpc::Error onUserEnter(int64_t userId);
  rpc::Error onUserExit(int64_t userId);
  // Adds a subscriber name unless the same name (byte for byte) is there.
  rpc::Error subscribe(const std::string& addr);
  // Not accepted, with nothing refreshed or pushed, when the user is not
  // online (user kAllUsers always counts as online). Otherwise refreshes the
  // user for kinds up to kLastRefreshingKind, pushes the notification as JSON
  // and answers accepted once every subscriber has been tried.
  Posted post(int64_t userId, int64_t notificationId, const std::string& data);
  // post(...).accepted.
  bool addNotification(int64_t userId, int64_t notificationId, const std::string& data);
  // Pushes `data` to every subscriber in order; a subscriber whose push
  // fails is dropped. Passes of one manager run one after another.
  rpc::Error sendNotification(int64_t userId, const std::string& data);

  // Replaces the outbound calls (start-up installs the RPC ones).
  void setOutbound(std::shared_ptr<Outbound> outbound);
  // Replaces the state (start-up installs the configured engine's).
  void setState(std::shared_ptr<State> state);

  // Snapshots for diagnostics, metrics and tests; a state that cannot be
  // read shows as empty.
  std::vector<std::string> subscribers();
  bool isOnline(int64_t userId);
  size_t subscriberCount();
  size_t onlineCount();

 private:
  std::shared_ptr<Outbound> outbound();
  std::shared_ptr<State> state();
  // One pass over the subscribers read in `plan`, then the removal of those
  // whose push failed.
  rpc::Error push(State& state, const std::vector<Subscription>& subscribers, int64_t userId,
                  const std::string& data);

  // Held for a whole pass, so that one instance's passes never overlap and a
  // subscriber gets one instance's notifications in the order they came.
  std::mutex passMu_;

  std::mutex sharedMu_;  // guards the two pointers below
  std::shared_ptr<Outbound> outbound_;
  std::shared_ptr<State> state_;
};

// A manager with no users and no subscribers; `outbound` defaults to
// NoOutbound, `state` to a MemoryState. Logs "notification.manager running".
std::unique_ptr<manager> newManager(std::shared_ptr<Outbound> outbound = nullptr,
                                    std::shared_ptr<State> state = nullptr);

}  // namespace notification::handler
