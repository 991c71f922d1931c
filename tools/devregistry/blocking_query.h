// Blocking reads (?index=N&wait=D): answer at once when the data's index is
// already past N, otherwise park on a store watch and answer on the first
// change that moves the index past N, or with the current data at the
// deadline.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "reply.h"
#include "store.h"

namespace devreg {

struct ReadResult {
  Reply reply;
  uint64_t index = 1;
  bool found = true;
};

struct BlockingRead {
  WatchScope scope;
  uint64_t minIndex = 0;  // 0: no blocking
  TimePoint deadline;
  // A single-key read: while the key is missing, wake-ups do not answer
  // (only its appearance or the deadline does).
  bool untilPresent = false;
  std::function<ReadResult()> evaluate;
};

class BlockingQuery : public std::enable_shared_from_this<BlockingQuery> {
 public:
  using Done = std::function<void(Reply)>;

  // Calls done exactly once, unless cancelled first; synchronously when no
  // waiting is needed (then the result is null).
  static std::shared_ptr<BlockingQuery> start(Store& store, BlockingRead read, Done done);
  void cancel();

  BlockingQuery(Store& store, BlockingRead read, Done done);

 private:
  void arm();
  void onFire(bool timedOut);

  Store& store_;
  BlockingRead read_;
  Done done_;
  std::mutex mu_;
  bool finished_ = false;
  WatchId watch_ = 0;
};

}  // namespace devreg
