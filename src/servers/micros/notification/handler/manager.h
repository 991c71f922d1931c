// The state of the notification service: who is online and who has
// subscribed, and the push of notifications to every subscriber.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "servers/micros/notification/handler/notification_figures.h"
#include "servers/micros/notification/handler/outbound.h"
#include "servers/micros/notification/handler/state.h"
#include "servers/micros/notification/handler/subscriber_queues.h"

namespace notification::handler {

// User ID that stands for every user.
inline constexpr int64_t kAllUsers = -1;
// Notification kinds up to this one make the user service refresh the user.
inline constexpr int64_t kLastRefreshingKind = 2;

// The outcome of a posted notification: accepted or not, or the error that
// kept the state from being read (the notification then went nowhere).
struct Posted {
  bool accepted = false;
  base::Error error;
};

// Limits of the subscriber list and the rule that drops a subscriber.
struct SubscriberRules {
  // A Subscribe of a new name while this many are listed is refused.
  size_t maxSubscribers = 1000;
  // A subscriber whose pushes fail (by its own fault) in two passes at least
  // this far apart is dropped; one that answers again in between stays, and
  // so does one that another instance sharing the state delivered to since
  // the first failure (the fault is then this instance's).
  std::chrono::milliseconds dropAfter{10000};
  // Pushes that may wait behind a subscriber's push in flight; one more is
  // not made for that subscriber (NotTried: this instance's overload, which
  // drops nobody).
  size_t maxQueuedPushes = SubscriberQueues::kDefaultMaxQueued;
  // The clock the rule reads; tests step it.
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};

// Why a subscriber left the list (logged, and counted on /metrics).
enum class DropReason { Unlisted, Unreachable, InvalidName };
const char* dropReasonName(DropReason reason);

// The rules of the service over a State (memory or Redis, chosen at start).
// The errors returned are the state's: with the memory engine there are none.
class NotificationManager {
 public:
  // Without `figures` it counts into figures of its own, which no page shows.
  explicit NotificationManager(std::shared_ptr<Outbound> outbound,
                               std::shared_ptr<State> state = nullptr,
                               std::shared_ptr<NotificationFigures> figures = nullptr);
  NotificationManager(const NotificationManager&) = delete;
  NotificationManager& operator=(const NotificationManager&) = delete;

  // Where this manager and its service count notifications.
  NotificationFigures& figures() const { return *figures_; }

  base::Error onUserEnter(int64_t userId);
  base::Error onUserExit(int64_t userId);
  // Adds a subscriber name unless the same name (byte for byte) is there,
  // and renews its subscription either way. An invalid name (see
  // checkSubscriberName) or a new one past maxSubscribers is refused and
  // changes nothing.
  base::Error subscribe(const std::string& addr);
  // Not accepted, with nothing refreshed or pushed, when the user is not
  // online (user kAllUsers always counts as online). Otherwise refreshes the
  // user for kinds up to kLastRefreshingKind, pushes the notification as JSON
  // and answers accepted once every subscriber has been tried.
  Posted post(int64_t userId, int64_t notificationId, const std::string& data);
  // post(...).accepted.
  bool addNotification(int64_t userId, int64_t notificationId, const std::string& data);
  // Pushes `data` to every subscriber and returns once every push ended. A
  // subscriber is dropped when the registry lists no instance of it, or when
  // its pushes failed in two passes at least dropAfter apart and no instance
  // sharing the state delivered to it since; a push this instance could not
  // make drops nobody. Passes of one manager overlap, but
  // each subscriber gets its pushes one at a time, in the order the passes
  // began (see SubscriberQueues).
  base::Error sendNotification(int64_t userId, const std::string& data);

  // Replaces the outbound calls (start-up installs the RPC ones).
  void setOutbound(std::shared_ptr<Outbound> outbound);
  // Replaces the state (start-up installs the configured engine's).
  void setState(std::shared_ptr<State> state);
  // Replaces the limits (start-up installs the configured ones).
  void setRules(SubscriberRules rules);
  // Called with each subscriber name this manager dropped, after the drop
  // (start-up releases the name's pooled client there).
  void onDrop(std::function<void(const std::string&)> dropped);

  // Snapshots for diagnostics, metrics and tests; a state that cannot be
  // read shows as empty.
  std::vector<std::string> subscribers();
  bool isOnline(int64_t userId);
  size_t subscriberCount();
  size_t onlineCount();
  // Whether the state installed now may wait for another process.
  bool stateMayBlock();

 private:
  std::shared_ptr<Outbound> outbound();
  std::shared_ptr<State> state();
  // One pass over the subscribers read in `plan`, then the removal of those
  // whose push failed.
  base::Error push(State& state, const std::vector<Subscription>& subscribers, int64_t userId,
                   const std::string& data);
  SubscriberRules rules();

  // A subscriber whose last push failed by its own fault: since when
  // (the first failed pass of the run) and under which token.
  struct Failing {
    int64_t token = 0;
    std::chrono::steady_clock::time_point since;
  };

  // Overlapping passes push through these, one queue per subscriber.
  const std::shared_ptr<SubscriberQueues> queues_ = SubscriberQueues::create();

  // Held while a pass applies its outcomes (not while it pushes).
  std::mutex dropMu_;
  std::map<std::string, Failing> failing_;  // guarded by dropMu_
  // When this manager last recorded a delivery to each subscriber, for
  // engines shared with other instances.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> stamped_;  // dropMu_
  // Subscriptions this manager dropped lately (name to token), so that a
  // pass that read the list before the drop does not drop (and report) them
  // again; droppedOrder_ holds their names oldest first, for the bound.
  std::map<std::string, int64_t> recentlyDropped_;   // guarded by dropMu_
  std::deque<std::string> droppedOrder_;             // guarded by dropMu_
  std::function<void(const std::string&)> dropped_;  // guarded by dropMu_

  const std::shared_ptr<NotificationFigures> figures_;

  std::mutex sharedMu_;  // guards the two pointers below
  std::shared_ptr<Outbound> outbound_;
  std::shared_ptr<State> state_;
  SubscriberRules rules_;
};

// A manager with no users and no subscribers; `outbound` defaults to
// NoOutbound, `state` to a MemoryState. Logs "notification.manager running".
std::unique_ptr<NotificationManager> newManager(
    std::shared_ptr<Outbound> outbound = nullptr, std::shared_ptr<State> state = nullptr,
    std::shared_ptr<NotificationFigures> figures = nullptr);

}  // namespace notification::handler
