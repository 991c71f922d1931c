// Alarms that tell the I/O threads' watcher when a call in place has run
// past its bound, so that the watcher sleeps through every call that ends
// sooner and such a call costs no thread a wake-up.
//
// Each I/O thread owns one alarm: it arms it as a call starts (which
// replaces the setting of the call before) and disarms it when its calls are
// done. The watcher waits until an alarm goes off, wake() is called or its
// own time limit passes, and then looks at every thread itself: an alarm
// that goes off for a call that has just ended costs it one look.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

namespace rpc {

class StallAlarms {
 public:
  class Alarm {
   public:
    virtual ~Alarm() = default;
  };

  virtual ~StallAlarms() = default;

  // A new alarm, disarmed. It must be destroyed before this object.
  virtual std::unique_ptr<Alarm> add() = 0;
  // Goes off `after` from now, replacing any earlier setting. Any thread.
  virtual void arm(Alarm& alarm, std::chrono::nanoseconds after) = 0;
  virtual void disarm(Alarm& alarm) = 0;
  // The watcher: returns once an armed alarm went off, wake() was called or
  // `atMost` passed (never, when empty). May return early.
  virtual void wait(std::optional<std::chrono::nanoseconds> atMost) = 0;
  virtual void wake() = 0;
};

// Timer descriptors where the system has them (Linux), the portable form
// elsewhere.
std::unique_ptr<StallAlarms> makeStallAlarms();
// A mutex, a condition variable and a deadline per alarm: arming wakes the
// watcher only when it sleeps with no deadline at all.
std::unique_ptr<StallAlarms> makePortableStallAlarms();

}  // namespace rpc
