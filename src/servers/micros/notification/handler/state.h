// Where the notification service keeps who is online and who has
// subscribed. The manager's rules sit on top of this interface; the memory
// engine keeps the state in this process, the Redis engine in a Redis shared
// by every instance.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace notification::handler {

// One subscriber as listed: its name, the number of its first subscription
// (its place in the list) and its token. Every Subscribe of the name, also
// of one already listed, hands out a new, higher token; a removal names the
// token it saw fail and leaves a subscription renewed since alone, so an
// acknowledged Subscribe is never undone by an earlier failure. Token 0
// stands for "none recorded" (a name listed by an older version).
struct Subscription {
  std::string name;
  int64_t seq = 0;
  int64_t token = 0;
  friend bool operator==(const Subscription&, const Subscription&) = default;
};

// What one notification needs, read together.
struct PushPlan {
  bool online = false;                    // false too when not asked
  std::vector<Subscription> subscribers;  // in order of first subscription
  base::Error error;                      // the state could not be read
};

// A subscription to remove. With a window, it stays when any instance
// recorded a delivery to it within that long before the removal (the
// subscriber answers; the fault is the remover's own).
struct Removal {
  Subscription subscription;
  std::chrono::milliseconds unlessDeliveredWithin{0};  // 0: no such check
};

enum class RemoveOutcome {
  Removed,
  NotListed,  // gone already, or listed under another (newer) token
  Reached,    // spared: a delivery to it was recorded within the window
};

struct Removed {
  std::vector<RemoveOutcome> outcomes;  // one per Removal, when no error
  base::Error error;
};

// A push the subscriber took, and when (on the manager's clock).
struct Delivery {
  std::string name;
  std::chrono::steady_clock::time_point at;
};

// The refusal of a Subscribe beyond the limit; both engines give this one.
inline base::Error subscribersFull(size_t maxSubscribers) {
  return base::Error::overloaded("notification: subscriber limit reached (MaxSubscribers " +
                                 std::to_string(maxSubscribers) + "); listed subscribers are kept");
}

class State {
 public:
  virtual ~State() = default;
  virtual base::Error addUser(int64_t userId) = 0;
  virtual base::Error removeUser(int64_t userId) = 0;
  // Appends `name` unless the same name (byte for byte) is listed, and
  // renews its token either way. A name not listed while `maxSubscribers`
  // are (counted over every instance sharing the state) is refused with an
  // error of kind Overloaded and nothing changes.
  virtual base::Error subscribe(const std::string& name, size_t maxSubscribers) = 0;
  // Whether `userId` is online (only when `checkOnline`) and the subscriber
  // list, in one read.
  virtual PushPlan plan(int64_t userId, bool checkOnline) = 0;
  // Removes each subscription that is still listed with the same token and,
  // for a Removal with a window, has no delivery recorded within it; all in
  // one step.
  virtual Removed remove(const std::vector<Removal>& gone) = 0;
  // remove() without windows.
  base::Error removeSubscriptions(const std::vector<Subscription>& gone) {
    std::vector<Removal> removals;
    removals.reserve(gone.size());
    for (const Subscription& s : gone) removals.push_back({s});
    return remove(removals).error;
  }
  // Whether deliveries recorded here are seen by other instances (and so
  // worth recording): the memory engine has no other instance.
  virtual bool sharesDeliveries() const { return false; }
  // Records that these subscribers took a push (kept for remove()'s
  // windows). The Redis engine writes them with its next round trip.
  virtual void recordDeliveries(std::vector<Delivery> deliveries) { (void)deliveries; }
  virtual base::Result<size_t> onlineCount() = 0;
  virtual base::Result<size_t> subscriberCount() = 0;
  // False when addUser, removeUser and the counts never wait for another
  // process (a short lock at most): their calls may then run on the thread
  // that read them.
  virtual bool mayBlock() const { return true; }
};

}  // namespace notification::handler
