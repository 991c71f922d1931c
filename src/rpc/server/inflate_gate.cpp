/*
 * Hands out a fixed number of slots and inflates payloads while one is held. A slot is counted in
 * under mutex_ and comes back through its destructor, which either passes it to the longest
 * waiting caller or, with nobody queued, lowers the count. Callers choose between being refused at
 * once and leaving a callback in the queue. Callbacks run and are destroyed outside the lock,
 * since they may come back to the gate.
 */
#include "rpc/server/inflate_gate.h"

#include <algorithm>
#include <thread>

#include "base/console.h"
#include "base/exception_text.h"
#include "fmt/format.h"
#include "rpc/protocol/frame_parser.h"
#include "rpc/server/rpc_server.h"

namespace rpc {

// hardware_concurrency() may return 0, and one core halves to 0, so the maximum keeps at least one
// slot; 8 cores give 4.
InflateGate::InflateGate(size_t slots, ServerFigures figures)
    : slots_(slots > 0 ? slots : std::max<size_t>(1, std::thread::hardware_concurrency() / 2)),
      figures_(std::move(figures)) {}

InflateGate::Outcome InflateGate::inflate(protocol::RpcMessage& message, size_t cap,
                                          metrics::Site site, Slot& held) {
  if (!message.payloadDeflated()) return {};
  // `slot` only refers to the caller's slot, so that one stays held on return, while one acquired
  // here is freed on return, after the inflating.
  Slot acquired = held ? Slot() : acquire();
  const Slot& slot = held ? held : acquired;
  if (!slot) {
    figures_.limitHit(site, metrics::Limit::Inflating);
    return {{}, refusal(message)};
  }
  inflated_.fetch_add(1, std::memory_order_relaxed);
  return {protocol::inflatePayload(message, cap), {}};
}

protocol::RpcMessage InflateGate::refusal(const protocol::RpcMessage& message) const {
  protocol::RpcMessage reply = protocol::makeReply(message);
  RpcServer::setErrorReply(
      reply, Error::overloaded(fmt::format("{}server overloaded: {} compressed payloads are being "
                                           "inflated, the limit; try again later",
                                           kTransportPrefix, slots_)));
  return reply;
}

// `dropped` is declared before the lock and so destroyed after it is released: whatever the
// waiters own goes away without mutex_ held.
InflateGate::~InflateGate() {
  std::map<uint64_t, Waiter> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(waiters_);
}

// A separate load and store are enough because callers hold mutex_. With two slots, counts 0 and 1
// succeed and 2 is turned down.
bool InflateGate::take() {
  const size_t taken = inflating_.load(std::memory_order_relaxed);
  if (taken >= slots_) return false;
  inflating_.store(taken + 1, std::memory_order_relaxed);
  if (taken + 1 > peakInflating_.load(std::memory_order_relaxed)) {
    peakInflating_.store(taken + 1, std::memory_order_relaxed);
  }
  granted_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

InflateGate::Slot InflateGate::acquire() {
  std::lock_guard lock(mutex_);
  if (take()) return Slot(this);
  refused_.fetch_add(1, std::memory_order_relaxed);
  return {};
}

InflateGate::Slot InflateGate::acquireOrWait(Waiter waiter, uint64_t& ticket, metrics::Site site) {
  {
    std::lock_guard lock(mutex_);
    if (take()) return Slot(this);
    // Set before the lock is released, because another thread may free a slot and call the waiter
    // before this function returns. When a slot is returned at once, `ticket` is left untouched.
    ticket = nextTicket_++;
    waiters_.emplace(ticket, std::move(waiter));
    waiting_.store(waiters_.size(), std::memory_order_relaxed);
  }
  waited_.fetch_add(1, std::memory_order_relaxed);
  figures_.limitHit(site, metrics::Limit::Inflating);
  return {};
}

bool InflateGate::cancel(uint64_t ticket) {
  Waiter dropped;  // destroyed outside the lock: it may own its connection
  std::lock_guard lock(mutex_);
  auto it = waiters_.find(ticket);
  if (it == waiters_.end()) return false;
  dropped = std::move(it->second);
  waiters_.erase(it);
  waiting_.store(waiters_.size(), std::memory_order_relaxed);
  return true;
}

void InflateGate::leave() {
  Waiter next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      inflating_.store(inflating_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
      return;
    }
    // The slot goes straight to the first waiter: the count stays.
    next = std::move(waiters_.begin()->second);
    waiters_.erase(waiters_.begin());
    waiting_.store(waiters_.size(), std::memory_order_relaxed);
    // This path bypasses take(), so the grant is counted here; the peak cannot change.
    granted_.fetch_add(1, std::memory_order_relaxed);
  }
  // Slot's destructor calls leave(), and an exception escaping a destructor would end the process.
  // If the waiter drops its slot, leave() runs again inside this call and offers it to the next
  // one, until the queue is empty and the count falls.
  try {
    next(Slot(this));
  } catch (...) {
    // The waiter could not take it (no memory to hand it on): the slot
    // came back as the waiter's argument unwound.
    console::errorf("%san inflating slot could not be handed over: %s", kTransportPrefix,
                    base::currentExceptionText());
  }
}

InflateGate::Figures InflateGate::figures() const {
  // Each value is loaded on its own, so together they may not match one moment.
  return {inflating_.load(), peakInflating_.load(), granted_.load(), refused_.load(),
          waited_.load(),    waiting_.load(),       inflated_.load()};
}

}  // namespace rpc
