// The calls of one HTTP connection that still run after their answer left
// (JSON-RPC notifications). The connection asks before it reads its next
// request; beyond the bound it waits until one of them has finished, so a
// peer that sends notifications faster than they run is slowed to their
// pace instead of queueing them without end.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>

namespace rpc::http {

class DetachedCalls {
 public:
  explicit DetachedCalls(size_t bound) : bound_(bound == 0 ? 1 : bound) {}

  // A call was started and its answer is on its way.
  void started();
  // The call has finished; may release the waiting connection.
  void finished();
  // Runs `next` at once when fewer than the bound are running, else once
  // enough have finished (on the thread that finished the last of them);
  // true when it had to wait. One waiter at a time.
  bool whenBelowBound(std::function<void()> next);

  size_t running() const;

 private:
  const size_t bound_;
  mutable std::mutex mutex_;
  size_t running_ = 0;
  std::function<void()> waiting_;
};

}  // namespace rpc::http
