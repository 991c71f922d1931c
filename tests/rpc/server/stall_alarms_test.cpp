#include "rpc/server/stall_alarms.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

struct Kind {
  const char* name;
  std::function<std::unique_ptr<rpc::StallAlarms>()> make;
};

class StallAlarmsTest : public testing::TestWithParam<Kind> {
 protected:
  std::unique_ptr<rpc::StallAlarms> alarms_ = GetParam().make();

  // Runs wait() on another thread; the returned future is ready once it
  // returned.
  std::future<void> waitAsync(std::optional<std::chrono::nanoseconds> atMost = std::nullopt) {
    return std::async(std::launch::async, [this, atMost] { alarms_->wait(atMost); });
  }
};

// Each case ends with a wait() that only an alarm going off (or wake()) can
// end; a wrong alarm shows as a test that hangs until its time limit.
TEST_P(StallAlarmsTest, AnArmedAlarmEndsTheWatchersWait) {
  auto alarm = alarms_->add();
  alarms_->arm(*alarm, 1ms);
  alarms_->wait(std::nullopt);

  // Armed while the watcher already sleeps with no deadline.
  auto waiting = waitAsync();
  std::this_thread::sleep_for(5ms);  // lets it reach the wait most of the time
  alarms_->arm(*alarm, 1ms);
  waiting.get();

  // Arming again replaces a far setting with a near one.
  alarms_->arm(*alarm, 1h);
  alarms_->arm(*alarm, 1ms);
  alarms_->wait(std::nullopt);
}

TEST_P(StallAlarmsTest, ADisarmedOrRemovedAlarmNeverGoesOff) {
  auto kept = alarms_->add();
  auto removed = alarms_->add();
  alarms_->arm(*kept, 1ms);
  alarms_->disarm(*kept);
  alarms_->arm(*removed, 1ms);
  removed.reset();
  // Neither goes off: only wake() ends this wait.
  auto waiting = waitAsync();
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  alarms_->wake();
  waiting.get();

  // A wait with a limit ends by itself.
  alarms_->wait(1ms);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, StallAlarmsTest,
    testing::Values(Kind{"native", [] { return rpc::makeStallAlarms(); }},
                    Kind{"portable", [] { return rpc::makePortableStallAlarms(); }}),
    [](const testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

}  // namespace
