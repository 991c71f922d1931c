#include "rpc/server/inflate_gate.h"

#include <algorithm>
#include <thread>

#include "fmt/format.h"
#include "rpc/protocol/frame_parser.h"
#include "rpc/server/rpc_server.h"

namespace rpc {
namespace {

size_t slotsOf(const InflateGate::Options& options) {
  if (options.slots > 0) return options.slots;
  return std::max<size_t>(1, std::thread::hardware_concurrency() / 2);
}

}  // namespace

InflateGate::InflateGate(Options options)
    : slots_(slotsOf(options)),
      maxWaiting_(options.maxWaiting > 0 ? options.maxWaiting : 8 * slots_),
      maxWait_(options.maxWait) {}

InflateGate::Outcome InflateGate::inflate(protocol::RpcMessage& message, size_t cap,
                                          metrics::Site site) {
  if (!message.payloadDeflated()) return {};
  Slot slot = acquire();
  if (!slot) {
    metrics::limitHit(site, metrics::Limit::Inflating);
    Outcome refused{{}, protocol::makeReply(message)};
    RpcServer::setErrorReply(
        *refused.refusal,
        Error::overloaded(fmt::format("{}server overloaded: too many compressed payloads ({} "
                                      "inflated at once, {} waiting); try again later",
                                      kTransportPrefix, slots_, maxWaiting_)));
    return refused;
  }
  return {protocol::inflatePayload(message, cap), {}};
}

InflateGate::Slot InflateGate::acquire() {
  std::unique_lock lock(mutex_);
  if (figures_.inflating < slots_ && waiting_.empty()) {
    figures_.peakInflating = std::max(figures_.peakInflating, ++figures_.inflating);
    ++figures_.granted;
    return Slot(this);
  }
  if (waiting_.size() >= maxWaiting_) {
    ++figures_.refused;
    return {};
  }
  Waiter me;
  auto at = waiting_.insert(waiting_.end(), &me);
  figures_.peakWaiting = std::max(figures_.peakWaiting, waiting_.size());
  // leave() hands its slot over to the oldest waiter (counted as inflating
  // already) and takes it off the list.
  if (!me.wake.wait_for(lock, maxWait_, [&] { return me.granted; })) {
    waiting_.erase(at);
    ++figures_.refused;
    return {};
  }
  ++figures_.granted;
  return Slot(this);
}

void InflateGate::leave() {
  std::lock_guard lock(mutex_);
  if (waiting_.empty()) {
    --figures_.inflating;
    return;
  }
  Waiter* next = waiting_.front();
  waiting_.pop_front();
  next->granted = true;
  // Under the lock: the waiter cannot return (and take its condition
  // variable with it) before this call is done.
  next->wake.notify_one();
}

InflateGate::Figures InflateGate::figures() const {
  std::lock_guard lock(mutex_);
  return figures_;
}

}  // namespace rpc
