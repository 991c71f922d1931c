/*
 * Keeps one atomic deadline per alarm and lets the watcher sleep until the earliest of them, its
 * own limit or wake(). Arming and disarming store the deadline without the mutex; arming takes it
 * only when the watcher has announced, through untimed_, that it is about to sleep with no end
 * set. The mutex guards the list of entries and the wake flag, and an entry takes itself off the
 * list when destroyed.
 */
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "rpc/server/stall_alarms.h"

namespace rpc {

namespace {

constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

class PortableAlarms final : public StallAlarms {
 public:
  struct Entry final : Alarm {
    explicit Entry(PortableAlarms& o) : owner(o) {}
    ~Entry() override { owner.remove(this); }
    PortableAlarms& owner;
    std::atomic<int64_t> deadline{0};  // steady nanoseconds; 0 when disarmed
  };

  std::unique_ptr<Alarm> add() override {
    auto entry = std::make_unique<Entry>(*this);
    std::lock_guard lock(mutex_);
    entries_.push_back(entry.get());
    return entry;
  }

  void arm(Alarm& alarm, std::chrono::nanoseconds after) override {
    static_cast<Entry&>(alarm).deadline.store(base::steadyNanos() + after.count());
    // Paired with wait(), which raises the flag and then looks at the
    // deadlines: one of the two sees the other.
    if (untimed_.load()) {
      // Taking the mutex holds the notification back until the watcher has seen the new deadline
      // or gone to sleep, so it cannot fall between the two.
      std::lock_guard lock(mutex_);
      cv_.notify_all();
    }
  }

  void disarm(Alarm& alarm) override { static_cast<Entry&>(alarm).deadline.store(0); }

  void wait(std::optional<std::chrono::nanoseconds> atMost) override {
    std::unique_lock lock(mutex_);
    const int64_t limit = atMost ? base::steadyNanos() + atMost->count() : kNever;
    while (!woken_) {
      const int64_t now = base::steadyNanos();
      const int64_t until = std::min(earliestLocked(), limit);
      if (until <= now) break;
      if (until == kNever) {
        untimed_.store(true);
        // A second look: a deadline stored just before the flag went up brought no notification
        // and would be slept through.
        if (earliestLocked() == kNever) cv_.wait(lock);
        untimed_.store(false);
      } else {
        cv_.wait_for(lock, std::chrono::nanoseconds(until - now));
      }
    }
    woken_ = false;
  }

  void wake() override {
    std::lock_guard lock(mutex_);
    woken_ = true;
    cv_.notify_all();
  }

 private:
  void remove(Entry* entry) {
    std::lock_guard lock(mutex_);
    entries_.erase(std::find(entries_.begin(), entries_.end(), entry));
  }

  int64_t earliestLocked() const {
    int64_t earliest = kNever;
    for (const Entry* e : entries_) {
      const int64_t d = e->deadline.load();
      // A disarmed entry's 0 would otherwise count as the earliest deadline, long overdue.
      if (d != 0) earliest = std::min(earliest, d);
    }
    return earliest;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Entry*> entries_;
  bool woken_ = false;
  std::atomic<bool> untimed_{false};
};

}  // namespace

std::unique_ptr<StallAlarms> makePortableStallAlarms() {
  return std::make_unique<PortableAlarms>();
}

}  // namespace rpc
