// The server's event loops: one thread each.
//
// A loop shared by several threads hands its polling to another thread
// whenever one picks up an event, which costs every call a wake-up and a
// context switch. So each I/O thread runs a loop of its own, and accepted
// connections are dealt to the loops in turn. Everything a connection does
// with its socket happens on its loop's one thread. A handler that throws
// is logged and the loop goes on serving the others.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "rpc/server/stall_watch.h"

namespace rpc {

class IoLoop {
 public:
  explicit IoLoop(StallWatch::Mark& mark);
  boost::asio::io_context& context() { return io_; }
  // Stamped around the calls this loop's thread runs in place.
  StallWatch::Mark& mark() { return mark_; }

 private:
  friend class IoLoops;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  StallWatch::Mark& mark_;
  std::thread thread_;
};

class IoLoops {
 public:
  IoLoops(int count, StallWatch& watch);
  ~IoLoops();
  IoLoops(const IoLoops&) = delete;
  IoLoops& operator=(const IoLoops&) = delete;

  // Starts one thread per loop. A thread that cannot start is logged and
  // its loop gets no connections; false when no loop has a thread.
  bool start();
  // Lets the loops end and waits for their threads.
  void stop();

  size_t size() const { return loops_.size(); }
  IoLoop& at(size_t i) { return *loops_[i]; }
  // The loop for the next accepted connection.
  IoLoop& next();
  // The loop that runs `context`.
  IoLoop& of(const boost::asio::io_context& context);

 private:
  std::vector<std::unique_ptr<IoLoop>> loops_;
  std::vector<size_t> running_;  // loops with a thread
  std::atomic<size_t> next_{0};
};

}  // namespace rpc
