// Reports an I/O thread that stays inside the calls it runs in place.
//
// Methods declared never to block run on the thread that read their frame,
// and every other connection of that thread's event loop waits while they
// run. A method that blocks all the same is a fault of its declaration; the
// watch makes it visible. Each I/O thread owns a Mark and stamps it around
// the calls it runs in place (two plain stores and a clock read per read);
// a thread of the watch looks at every mark twice per `bound` and logs each
// stretch inside calls that lasted longer than `bound`, once, with the method
// running. The watch changes nothing: a stuck method stays stuck.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace rpc {

class StallWatch {
 public:
  class Mark {
   public:
    // The calling thread starts running calls in place.
    void enter();
    // ... and has left them.
    void leave() { since_.store(0, std::memory_order_relaxed); }
    // The method now running (its name lives as long as the server). A
    // release store: the watch reads the name through it.
    void running(const std::string* method) { method_.store(method, std::memory_order_release); }

   private:
    friend class StallWatch;
    std::atomic<int64_t> since_{0};  // steady nanoseconds; 0 outside calls
    std::atomic<const std::string*> method_{nullptr};
    int64_t reported_ = 0;  // the stretch already logged (watch thread only)
  };

  explicit StallWatch(std::chrono::milliseconds bound);
  ~StallWatch();
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  // A mark that lives as long as the watch.
  Mark& add();
  // Starts the watch thread; false (and logged) when it cannot start.
  bool start();
  void stop();
  // Stretches reported so far.
  uint64_t reported() const { return reported_.load(); }

 private:
  void watchLoop();

  const std::chrono::milliseconds bound_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::list<Mark> marks_;
  bool stopping_ = false;
  std::atomic<uint64_t> reported_{0};
  std::thread thread_;
};

}  // namespace rpc
