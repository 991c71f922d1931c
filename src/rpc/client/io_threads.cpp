#include "rpc/client/io_threads.h"

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace rpc::client {
namespace {

// One thread per loop: a loop served by several threads wakes a second one
// to take over polling whenever the first picks up a completion, which
// costs a context switch on every reply.
struct Loop {
  boost::asio::io_context context{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::thread thread;
};

constexpr size_t kLoops = 2;

struct Loops {
  std::mutex mutex;  // held while threads start or stop
  std::atomic<bool> running{false};
  std::array<Loop, kLoops> loops;
  std::atomic<size_t> next{0};
};

Loops& allLoops() {
  // Never destroyed: connections held by process-wide pools may outlive any
  // static destructor order.
  static Loops* loops = new Loops;
  return *loops;
}

}  // namespace

Error startIoThreads() {
  Loops& all = allLoops();
  if (all.running.load(std::memory_order_acquire)) return {};
  std::lock_guard lock(all.mutex);
  for (Loop& loop : all.loops) {
    if (loop.thread.joinable()) continue;
    loop.context.restart();
    loop.work.emplace(boost::asio::make_work_guard(loop.context));
    try {
      loop.thread = std::thread([&loop] { loop.context.run(); });
    } catch (const std::system_error& e) {
      loop.work.reset();
      // The loops started so far stay; the next call tries the rest again.
      return Error::overloaded(std::string("rpc client: cannot start an event loop thread: ") +
                               e.what());
    }
  }
  all.running.store(true, std::memory_order_release);
  return {};
}

void stopIoThreads() {
  Loops& all = allLoops();
  std::lock_guard lock(all.mutex);
  all.running.store(false, std::memory_order_release);
  for (Loop& loop : all.loops) {
    loop.work.reset();
    loop.context.stop();
    if (loop.thread.joinable()) loop.thread.join();
  }
}

boost::asio::io_context& ioContext() {
  Loops& all = allLoops();
  return all.loops[all.next.fetch_add(1, std::memory_order_relaxed) % kLoops].context;
}

}  // namespace rpc::client
