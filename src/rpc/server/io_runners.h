// The server's I/O threads, which also run calls in place.
//
// A frame's call runs on the I/O thread that read it, with no hand-over to
// another thread: most methods return in microseconds, and a thread
// hand-over costs more than the call. The frames of one read run one after
// another. A watcher sleeps until a stall alarm (StallAlarms) says a
// thread has been inside a single call for longer than `stallBound`, and
// then:
//   - the frames read with that call and still waiting behind it go to the
//     worker pool at once;
//   - replies that thread held back for a gathered write are written;
//   - another I/O thread starts, so that the threads not stuck in a call
//     stay at `threads` and every other connection keeps being read.
// So a frame waits for a thread at most about stallBound plus the watcher's
// wake-up and a worker's start, and never for a slow method to end. A call
// that knows it is about to wait (base::aboutToWait(), e.g. for other
// services' replies) gets the same treatment at once, from its own thread.
// An extra I/O thread steps aside once the threads it stood in for are
// free (and never while it is the only one not in a call), is called back
// before a new one is started, and ends after `idleTimeout` set aside.
//
// A thread arms its alarm, once for the calls of a read, only when a stall
// would keep something waiting: the call shares its read with other frames
// (behind it, or before it with replies held), or it takes the last I/O
// thread not already inside a call. Arming is a system call on the calling
// thread (a timer descriptor on Linux); a call that returns within the
// bound wakes nobody. A thread that goes from read to read without pause
// leaves its alarm set between them, and the watcher moves it on when it
// goes off: about one wake-up a stallBound instead of two system calls a
// read. A lone call with another I/O thread free to read is
// not watched: if it stalls, the alarm of the next call that takes the
// last free thread finds it. `tick` is how soon the watcher tries again
// when an I/O thread could not be started.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "base/about_to_wait.h"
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
    int threads = 2;
    std::chrono::microseconds stallBound{1000};
    std::chrono::microseconds tick{500};
    // Extra threads with nothing to do end after this long.
    std::chrono::milliseconds idleTimeout{std::chrono::seconds(5)};
  };

  IoRunners(boost::asio::io_context& io, WorkerPool& workers, Options options);
  ~IoRunners();
  IoRunners(const IoRunners&) = delete;
  IoRunners& operator=(const IoRunners&) = delete;

  // Starts the I/O threads and the watcher.
  void start();
  // Call after the io_context is stopped: waits for every I/O thread (and
  // the calls they run) and the watcher.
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

  void runnerLoop(bool permanent, std::unique_ptr<StallAlarms::Alarm> alarm);
  void spawnLocked(bool permanent);
  void watchLoop();
  // Hands over stalled threads' waiting frames. mutex_ held.
  void scanLocked(std::vector<Task>& handOver);
  // Marks the slot's call as stuck, moves the frames waiting behind it to
  // `handOver` and writes its held replies. The slot's lock held.
  void handOverLocked(Slot& s, std::vector<Task>& handOver);
  // Starts or calls back I/O threads until `threads` are free. mutex_ held.
  void keepRunnersLocked();
  // The calling I/O thread's call is about to wait.
  void aboutToWait() override;
  void wakeAnotherRunner();

  boost::asio::io_context& io_;
  WorkerPool& workers_;
  const Options options_;
  const size_t target_;  // I/O threads kept free of long calls

  mutable std::mutex mutex_;
  std::condition_variable cv_;      // stop() waiting for threads
  std::condition_variable parkCv_;  // extra threads set aside
  std::list<Slot*> slots_;
  const std::unique_ptr<StallAlarms> alarms_;
  // Threads running the I/O loop; changed under mutex_, read without it by
  // runners starting a call.
  std::atomic<size_t> runners_{0};
  std::atomic<size_t> inCall_{0};  // runners inside a call in place
  size_t alive_ = 0;               // threads, set aside ones included
  size_t parked_ = 0;              // extra threads set aside
  size_t recalls_ = 0;             // set-aside threads called back, not yet running
  std::atomic<size_t> stalled_{0};
  bool stopping_ = false;
  std::vector<std::thread> permanent_;
  std::thread watcher_;
};

}  // namespace rpc
