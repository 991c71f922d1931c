// Where the notification service keeps who is online and who has
// subscribed. The manager's rules sit on top of this interface; the memory
// engine keeps the state in this process, the Redis engine in a Redis shared
// by every instance.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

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
  rpc::Error error;                       // the state could not be read
};

struct Count {
  size_t n = 0;
  rpc::Error error;
};

// The refusal of a Subscribe beyond the limit; both engines give this one.
inline rpc::Error subscribersFull(size_t maxSubscribers) {
  return rpc::Error::overloaded("notification: subscriber limit reached (MaxSubscribers " +
                                std::to_string(maxSubscribers) + "); listed subscribers are kept");
}

class State {
 public:
  virtual ~State() = default;
  virtual rpc::Error addUser(int64_t userId) = 0;
  virtual rpc::Error removeUser(int64_t userId) = 0;
  // Appends `name` unless the same name (byte for byte) is listed, and
  // renews its token either way. A name not listed while `maxSubscribers`
  // are (counted over every instance sharing the state) is refused with an
  // error of kind Overloaded and nothing changes.
  virtual rpc::Error subscribe(const std::string& name, size_t maxSubscribers) = 0;
  // Whether `userId` is online (only when `checkOnline`) and the subscriber
  // list, in one read.
  virtual PushPlan plan(int64_t userId, bool checkOnline) = 0;
  // Removes each subscription that is still listed with the same token, in
  // one step.
  virtual rpc::Error removeSubscriptions(const std::vector<Subscription>& gone) = 0;
  virtual Count onlineCount() = 0;
  virtual Count subscriberCount() = 0;
  // False when addUser, removeUser and the counts never wait for another
  // process (a short lock at most): their calls may then run on the thread
  // that read them.
  virtual bool mayBlock() const { return true; }
};

}  // namespace notification::handler
