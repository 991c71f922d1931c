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

// One subscriber as listed: its name and the number of this subscription.
// A name that is dropped and subscribes again gets a higher number, so that
// a removal meant for the old subscription leaves the new one alone.
struct Subscription {
  std::string name;
  int64_t seq = 0;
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

class State {
 public:
  virtual ~State() = default;
  virtual rpc::Error addUser(int64_t userId) = 0;
  virtual rpc::Error removeUser(int64_t userId) = 0;
  // Appends `name` unless the same name (byte for byte) is listed.
  virtual rpc::Error subscribe(const std::string& name) = 0;
  // Whether `userId` is online (only when `checkOnline`) and the subscriber
  // list, in one read.
  virtual PushPlan plan(int64_t userId, bool checkOnline) = 0;
  // Removes each subscription that is still listed with the same number, in
  // one step.
  virtual rpc::Error removeSubscriptions(const std::vector<Subscription>& gone) = 0;
  virtual Count onlineCount() = 0;
  virtual Count subscriberCount() = 0;
};

}  // namespace notification::handler
