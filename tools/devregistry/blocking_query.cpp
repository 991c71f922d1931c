/*
 * Answers a read at once or parks it on a store watch until its data moves on. A parked query
 * lives through the reference its watch callback holds, and each change re-arms the watch before
 * reading again. The mutex guards finished_, done_ and watch_, so an answer and a cancel cannot
 * both win.
 */
#include "blocking_query.h"

#include <algorithm>
#include <utility>

namespace devreg {

BlockingQuery::BlockingQuery(Store& store, BlockingRead read, Done done)
    : store_(store), read_(std::move(read)), done_(std::move(done)) {}

std::shared_ptr<BlockingQuery> BlockingQuery::start(Store& store, BlockingRead read, Done done) {
  if (read.minIndex == 0) {
    done(read.evaluate().reply);
    return nullptr;
  }
  auto q = std::make_shared<BlockingQuery>(store, std::move(read), std::move(done));
  Done finish;
  ReadResult result;
  {
    std::lock_guard lock(q->mu_);
    // Watch before reading so that a change in between is not missed.
    q->arm();
    result = q->read_.evaluate();
    if (result.index > q->read_.minIndex) {
      store.unwatch(q->watch_);
      q->finished_ = true;
      // The callback is moved out and called after the lock is released, so it may call back into
      // the query without deadlocking on mu_.
      finish = std::move(q->done_);
    }
  }
  if (finish) {
    finish(std::move(result.reply));
    return nullptr;
  }
  return q;
}

void BlockingQuery::arm() {
  // The store holds the query alive until the watch fires or is dropped.
  watch_ = store_.watch(read_.scope, read_.deadline,
                        [self = shared_from_this()](bool timedOut) { self->onFire(timedOut); });
}

void BlockingQuery::onFire(bool timedOut) {
  Done finish;
  ReadResult result;
  {
    std::lock_guard lock(mu_);
    if (finished_) return;
    // A watch fires once, so a new one is set before the read; a change during the read then fires
    // again.
    if (!timedOut) arm();
    result = read_.evaluate();
    const bool answer =
        timedOut || (result.index > read_.minIndex && (!read_.untilPresent || result.found));
    if (answer) {
      // This drops the watch armed above; after a timeout none was armed.
      if (!timedOut) store_.unwatch(watch_);
      finished_ = true;
      finish = std::move(done_);
    } else if (read_.untilPresent && !result.found) {
      // Still missing: only a later index may answer.
      read_.minIndex = std::max(read_.minIndex, result.index);
    }
  }
  if (finish) finish(std::move(result.reply));
}

void BlockingQuery::cancel() {
  std::lock_guard lock(mu_);
  if (finished_) return;
  finished_ = true;
  done_ = nullptr;
  store_.unwatch(watch_);
}

}  // namespace devreg
