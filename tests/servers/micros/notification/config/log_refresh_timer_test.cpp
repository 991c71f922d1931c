#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "servers/micros/notification/config/log_refresh.h"
#include "temp_cwd.h"

namespace notification::config {
namespace {

using namespace std::chrono_literals;

// The timer thread picks up a day change made while it runs, and stop()
// ends the chain promptly however long the interval.
TEST(LogFileRefresherTimer, ChecksOnItsOwnThreadUntilStopped) {
  std::mutex mu;
  std::condition_variable cv;
  int day = 23;
  int switches = 0;
  std::thread::id switchThread;

  std::string path = "log/notification";
  int64_t lastHour = 22;  // start() checks at once: one switch on this thread
  LogFileRefresher r(
      path, lastHour,
      [&] {
        std::lock_guard lock(mu);
        return fixedTime(day, 9);
      },
      [&](const std::string&) {
        std::lock_guard lock(mu);
        ++switches;
        switchThread = std::this_thread::get_id();
        cv.notify_all();
      });

  r.start(1ms);
  {
    std::unique_lock lock(mu);
    EXPECT_EQ(switches, 1);
    EXPECT_EQ(switchThread, std::this_thread::get_id());
    day = 24;
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return switches == 2; }));
    EXPECT_NE(switchThread, std::this_thread::get_id());
  }
  r.stop();
  EXPECT_EQ(switches, 2);

  int64_t otherHour = 23;
  LogFileRefresher slow(
      path, otherHour, [] { return fixedTime(23, 9); }, [](const std::string&) {});
  slow.start(1h);
  slow.stop();  // would hang for the hour (and hit the test time-out) if it waited
}

}  // namespace
}  // namespace notification::config
