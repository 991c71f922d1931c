#include "rpc/server/io_runners.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Polls `done` until it holds or `limit` passes.
template <typename F>
bool waitFor(F done, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// True when the thread is blocked (state S in /proc).
bool sleeping(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'S';
}

// One I/O thread running its loop, stopped when the test ends.
struct OneIoThread {
  explicit OneIoThread(std::chrono::microseconds stallBound)
      : runners(lanes, workers, {.stallBound = stallBound, .tick = 500us, .idleTimeout = 30s}) {
    runners.start();
  }
  ~OneIoThread() {
    lanes.stop();
    runners.stop();
  }

  rpc::IoLanes lanes{1};
  boost::asio::io_context& io = lanes.at(0);
  rpc::WorkerPool workers;
  rpc::IoRunners runners;
};

// An extra I/O thread, started while the only regular one was stuck in a call,
// runs a handler that defers more work (as a composed write does with its next
// step) and then steps aside because the regular thread is free again. That
// deferred work must still run, although the regular thread is already asleep
// waiting for events.
TEST(IoRunnersTest, WorkLeftByAThreadSteppingAsideStillRuns) {
  // Declared before the thread: its calls may read them until it stops.
  std::atomic<bool> release{false};
  std::atomic<pid_t> regularTid{0};
  std::atomic<bool> deferredRan{false};
  std::atomic<bool> handlerDone{false};
  OneIoThread thread(1ms);
  auto& io = thread.io;
  auto& runners = thread.runners;

  boost::asio::post(io, [&] {
    regularTid = static_cast<pid_t>(::syscall(SYS_gettid));
    std::vector<rpc::IoRunners::Task> tasks;
    tasks.emplace_back([&] { waitFor([&] { return release.load(); }, 20s); });
    runners.run(tasks, nullptr);
  });
  ASSERT_TRUE(waitFor([&] { return runners.stalledThreads() == 1 && runners.threads() == 2; }));

  // Only the extra thread runs the I/O loop now, so it takes this handler.
  boost::asio::post(io, [&] {
    release = true;
    // Wait until the regular thread is back in the loop and asleep.
    std::atomic<bool> back{false};
    waitFor([&] { return runners.stalledThreads() == 0; });
    boost::asio::post(io, [&] { back = true; });
    waitFor([&] { return back.load(); });
    waitFor([&] { return sleeping(regularTid.load()); });
    boost::asio::defer(io, [&] { deferredRan = true; });
    handlerDone = true;
  });
  ASSERT_TRUE(waitFor([&] { return handlerDone.load(); }));
  EXPECT_TRUE(waitFor([&] { return deferredRan.load(); }, 5s));
}

// A thread that goes from read to read without pause leaves its stall alarm
// set, timed for an earlier call. A call that stalls later must still be
// found once it has run for the bound, and the frame behind it handed over.
TEST(IoRunnersTest, AStallAfterBusyReadsIsFoundThoughTheAlarmWasSetEarlier) {
  std::atomic<bool> release{false};
  std::atomic<bool> behindRan{false};
  OneIoThread thread(2ms);
  auto& io = thread.io;
  auto& runners = thread.runners;

  boost::asio::post(io, [&] {
    auto pair = [](std::function<void()> first, std::function<void()> second) {
      std::vector<rpc::IoRunners::Task> tasks;
      tasks.emplace_back(std::move(first));
      tasks.emplace_back(std::move(second));
      return tasks;
    };
    // Busy reads for a while, longer than the bound, so that the alarm set
    // by the first one has gone off and been moved on.
    const auto until = std::chrono::steady_clock::now() + 5ms;
    while (std::chrono::steady_clock::now() < until) {
      auto tasks = pair([] {}, [] {});
      runners.run(tasks, nullptr);
    }
    auto tasks =
        pair([&] { waitFor([&] { return release.load(); }, 20s); }, [&] { behindRan = true; });
    runners.run(tasks, nullptr);
  });
  EXPECT_TRUE(waitFor([&] { return behindRan.load(); }));
  release = true;
}

}  // namespace

namespace {

// A handler that throws must not end the process nor the loop: the next
// handler still runs on the same I/O thread's loop.
TEST(IoRunnersTest, HandlerThatThrowsLeavesTheLoopServing) {
  std::atomic<int> ran{0};
  OneIoThread thread(1ms);
  for (int i = 0; i < 2; ++i) {
    boost::asio::post(thread.io, [] { throw std::runtime_error("handler failed"); });
    boost::asio::post(thread.io, [&] { ++ran; });
  }
  EXPECT_TRUE(waitFor([&] { return ran.load() == 2; }));
}

}  // namespace
