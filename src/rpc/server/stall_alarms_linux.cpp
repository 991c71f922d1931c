// Alarms as timer descriptors in one epoll set. Arming or disarming is one
// timerfd_settime() on the calling thread; the watcher sleeps in
// epoll_wait() and the kernel wakes it only when a timer expires.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <system_error>

#include "rpc/server/stall_alarms.h"

namespace rpc {

namespace {

// Throws for the failed call `what`, after closing what was made before it
// (which leaves errno as the call set it).
[[noreturn]] void fail(const char* what, std::initializer_list<int> made = {}) {
  const int error = errno;
  for (int fd : made) ::close(fd);
  throw std::system_error(error, std::generic_category(), what);
}

class TimerFdAlarms final : public StallAlarms {
 public:
  // The descriptors are edge-triggered and never read: every expiry is
  // reported once, and timerfd_settime() clears what was left. So the
  // watcher never reads a descriptor that its thread may just have closed.
  struct Entry final : Alarm {
    explicit Entry(int epoll) {
      fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
      if (fd < 0) fail("timerfd_create");
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLET;
      ev.data.ptr = nullptr;
      if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) != 0) fail("epoll_ctl", {fd});
    }
    // Closing the last reference takes it out of the epoll set.
    ~Entry() override { ::close(fd); }
    int fd = -1;
  };

  TimerFdAlarms() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) fail("epoll_create1");
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) fail("eventfd", {epoll_});
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = this;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) fail("epoll_ctl", {wake_, epoll_});
  }

  ~TimerFdAlarms() override {
    ::close(wake_);
    ::close(epoll_);
  }

  std::unique_ptr<Alarm> add() override { return std::make_unique<Entry>(epoll_); }

  void arm(Alarm& alarm, std::chrono::nanoseconds after) override {
    // A zero it_value would disarm it.
    const int64_t ns = after.count() > 0 ? after.count() : 1;
    itimerspec setting{};
    setting.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    setting.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    set(alarm, setting);
  }

  void disarm(Alarm& alarm) override { set(alarm, itimerspec{}); }

  void wait(std::optional<std::chrono::nanoseconds> atMost) override {
    int timeoutMs = -1;
    if (atMost) timeoutMs = static_cast<int>((atMost->count() + 999999) / 1000000);
    epoll_event events[16];
    const int n = ::epoll_wait(epoll_, events, 16, timeoutMs);
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == this) {
        uint64_t count = 0;
        (void)!::read(wake_, &count, sizeof count);
      }
    }
  }

  void wake() override {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

 private:
  static void set(Alarm& alarm, const itimerspec& setting) {
    // Fails only for a bad descriptor or value, neither of which can happen.
    (void)::timerfd_settime(static_cast<Entry&>(alarm).fd, 0, &setting, nullptr);
  }

  int epoll_ = -1;
  int wake_ = -1;
};

}  // namespace

std::unique_ptr<StallAlarms> makeStallAlarms() {
  return std::make_unique<TimerFdAlarms>();
}

}  // namespace rpc
