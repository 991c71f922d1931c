// The server's I/O threads, which also run calls in place.
//
// Each I/O thread runs an event loop of its own (IoLanes). A frame's call
// runs on the I/O thread that read it, with no hand-over to another
// thread: most methods return in microseconds, and a thread hand-over
// costs more than the call. The frames of one read run one after another.
// A watcher sleeps until a stall alarm (StallAlarms) says a thread has been
// inside a single call for longer than `stallBound`, and then:
//   - the frames read with that call and still waiting behind it go to the
//     worker pool at once;
//   - replies that thread held back for a gathered write are written;
//   - another thread starts on the same loop, so that every loop keeps a
//     thread not stuck in a call and its other connections keep being read.
// So a frame waits for a thread at most about stallBound plus the watcher's
// wake-up and a worker's start, and never for a slow method to end. A call
// that knows it is about to wait (base::aboutToWait(), e.g. for other
// services' replies) gets the same treatment at once, from its own thread.
// An extra thread steps aside once the thread it stood in for is free (and
// never while it is the only one of its loop not in a call), waits set
// aside to stand in again on any loop without a thread start, and ends
// after `idleTimeout` set aside.
//
// A thread arms its alarm, once for the calls of a read, when a stall would
// keep something waiting: the call shares its read with other frames
// (behind it, or before it with replies held), or it takes the last thread
// of its loop not already inside a call, which is every call of a loop with
// one thread. Arming is a system call on the calling thread (a timer
// descriptor on Linux); a call that returns within the bound wakes nobody.
// A thread that goes from read to read without pause leaves its alarm set
// between them, and the watcher moves it on when it goes off: about one
// wake-up a stallBound instead of two system calls a read. `tick` is how
// soon the watcher tries again when a thread could not be started.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "base/about_to_wait.h"
#include "rpc/server/io_lanes.h"
#include "rpc/server/stall_alarms.h"
#include "rpc/server/worker_pool.h"

namespace rpc {

// Something that holds replies back while calls run in place, and writes
// them when told. Called from any thread.
class HeldReplies {
 public:
  virtual void flushHeld() = 0;

 protected:
  ~HeldReplies() = default;
};

class IoRunners final : private base::WaitListener {
 public:
  using Task = WorkerPool::Task;

  struct Options {
    std::chrono::microseconds stallBound{1000};
    std::chrono::microseconds tick{500};
    // Extra threads with nothing to do end after this long.
    std::chrono::milliseconds idleTimeout{std::chrono::seconds(5)};
  };

  // One I/O thread per loop of `lanes`.
  IoRunners(IoLanes& lanes, WorkerPool& workers, Options options);
  ~IoRunners();
  IoRunners(const IoRunners&) = delete;
  IoRunners& operator=(const IoRunners&) = delete;

  // Starts the I/O threads and the watcher.
  void start();
  // Call after the loops are stopped: waits for every I/O thread (and the
  // calls they run) and the watcher.
  void stop();

  // On one of these I/O threads: runs `tasks` here, in order, under the
  // watcher's eye; `held` (may be null) is flushed if a task stalls.
  // Elsewhere: hands them to the worker pool. Leaves `tasks` empty.
  void run(std::vector<Task>& tasks, HeldReplies* held);

  // I/O threads alive now, and how many of them are stuck in a long call.
  size_t threads() const;
  size_t stalledThreads() const;

 private:
  struct Slot;
  // One loop's threads.
  struct Lane {
    explicit Lane(boost::asio::io_context& context) : io(context) {}
    boost::asio::io_context& io;
    // Threads running the loop; changed under mutex_, read without it by
    // runners starting a call.
    std::atomic<size_t> runners{0};
    std::atomic<size_t> inCall{0};   // runners inside a call in place
    std::atomic<size_t> stalled{0};  // runners whose call was handed over
  };

  void runnerLoop(Lane* lane, bool permanent, std::unique_ptr<StallAlarms::Alarm> alarm);
  void spawnLocked(Lane& lane, bool permanent);
  void watchLoop();
  // Hands over stalled threads' waiting frames. mutex_ held.
  void scanLocked(std::vector<Task>& handOver);
  // Marks the slot's call as stuck, moves the frames waiting behind it to
  // `handOver` and writes its held replies. The slot's lock held.
  void handOverLocked(Slot& s, std::vector<Task>& handOver);
  // Starts or calls back I/O threads until every loop has a thread not
  // stuck in a call; false when one could not be started. mutex_ held.
  bool keepRunnersLocked();
  // The calling I/O thread's call is about to wait.
  void aboutToWait() override;
  void wakeAnotherRunner(Lane& lane);

  WorkerPool& workers_;
  const Options options_;
  const int64_t stallBoundNanos_;
  std::vector<std::unique_ptr<Lane>> lanes_;

  mutable std::mutex mutex_;
  std::condition_variable cv_;      // stop() waiting for threads
  std::condition_variable parkCv_;  // extra threads set aside
  std::list<Slot*> slots_;
  const std::unique_ptr<StallAlarms> alarms_;
  size_t alive_ = 0;                // threads, set aside ones included
  size_t parked_ = 0;               // extra threads set aside
  std::deque<Lane*> recalls_;       // loops that called back a set-aside thread
  std::atomic<size_t> stalled_{0};  // over all loops
  bool stopping_ = false;
  std::vector<std::thread> permanent_;
  std::thread watcher_;
};

}  // namespace rpc
