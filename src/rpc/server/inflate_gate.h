// A bound on the compressed payloads a server inflates at once.
//
// A few hundred bytes of gzip may inflate to MaxFrameBytes, so inflating is
// memory and CPU that a peer obtains almost for free. Without a bound every
// thread that runs a call could inflate at the same time: a few connections
// sending bombs took the process past a gigabyte. The gate lets `slots`
// payloads inflate at once; the memory they hold is then at most about
// slots x 1.5 x the inflate cap (the output buffer grows with what arrives,
// doubling, and the last doubling briefly holds the old buffer too), and
// the CPU they take at most `slots` cores.
//
// A payload that finds every slot taken waits in a queue (acquireOrWait):
// the slot freed next goes to the first waiter, handed over without the
// count dropping, so a payload arriving later cannot overtake those that
// wait. The binary door stops reading a connection whose frame waits, so a
// peer that floods compressed frames is held to the inflating rate instead
// of being read and refused at the speed it sends (refusing at once cost
// the loops reading about 900 MiB/s of lying bombs on a 2-core machine).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error.h"
#include "metrics/limits.h"
#include "rpc/protocol/message.h"
#include "rpc/server/server_figures.h"

namespace rpc {

class InflateGate {
 public:
  // Payloads inflated at once; 0: half the cores, at least one (the other
  // half keeps reading and running calls). Refusals are counted in
  // `figures`.
  explicit InflateGate(size_t slots, ServerFigures figures = {});
  // Drops the waiters still queued, without handing them a slot.
  ~InflateGate();
  InflateGate(const InflateGate&) = delete;
  InflateGate& operator=(const InflateGate&) = delete;

  // A slot held until destroyed; empty when every slot was taken.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Slot& operator=(Slot&& other) noexcept {
      std::swap(gate_, other.gate_);
      return *this;
    }
    ~Slot() {
      if (gate_) gate_->leave();
    }
    explicit operator bool() const { return gate_ != nullptr; }
    // Gives the slot up without freeing it, for handing it through a queue
    // that may be dropped unrun after the gate is gone; adopt() makes a
    // Slot of it again.
    InflateGate* release() { return std::exchange(gate_, nullptr); }

   private:
    friend class InflateGate;
    explicit Slot(InflateGate* gate) : gate_(gate) {}
    InflateGate* gate_ = nullptr;
  };

  struct Outcome {
    // The payload cannot be read: too large (kind Overloaded) or not gzip
    // (kind Failed). The connection's stream is no longer trusted.
    Error error;
    // No slot free: the reply to send instead of the call's, an error of
    // kind Overloaded. The payload is as it came and the stream is in step.
    std::optional<protocol::RpcMessage> refusal;
  };

  // What the gate has seen, for tests and diagnostics.
  struct Figures {
    size_t inflating = 0;      // now
    size_t peakInflating = 0;  // ever at once
    uint64_t granted = 0;      // slots handed out
    uint64_t refused = 0;      // acquire() found no slot
    uint64_t waited = 0;       // acquireOrWait() queued a waiter
    size_t waiting = 0;        // waiters queued now
    uint64_t inflated = 0;     // payloads inflate() inflated, whole or not
  };

  // Gets the slot freed for a waiter; called on the thread that freed it
  // (any thread), never under the gate's lock.
  using Waiter = std::function<void(Slot)>;

  // Inflates `message`'s payload, if compressed, to at most `cap` bytes
  // when a slot is free (protocol::inflatePayload). A refusal is counted
  // as limit "inflating" of `site`.
  Outcome inflate(protocol::RpcMessage& message, size_t cap, metrics::Site site) {
    Slot none;
    return inflate(message, cap, site, none);
  }
  // The same with a slot the caller already holds, if `held` is one; it
  // stays the caller's.
  Outcome inflate(protocol::RpcMessage& message, size_t cap, metrics::Site site, Slot& held);

  // The Overloaded reply to `message` when no slot is free.
  protocol::RpcMessage refusal(const protocol::RpcMessage& message) const;

  // A slot for inflating done by the caller, if one is free.
  Slot acquire();
  // A slot given up by Slot::release, held again.
  Slot adopt() { return Slot(this); }

  // A slot if one is free; otherwise `waiter` joins the end of the queue
  // and gets a slot as soon as one is freed for it, and `ticket` names it
  // for cancel. A wait is counted as limit "inflating" of `site`.
  Slot acquireOrWait(Waiter waiter, uint64_t& ticket, metrics::Site site);
  // Takes a waiter out of the queue; false when it is no longer there
  // (its slot is already on its way to it).
  bool cancel(uint64_t ticket);

  size_t slots() const { return slots_; }
  Figures figures() const;

 private:
  void leave();

  // Takes a slot if one is free; under mutex_.
  bool take();

  const size_t slots_;
  std::mutex mutex_;
  // In the order they came: tickets only grow.
  std::map<uint64_t, Waiter> waiters_;
  uint64_t nextTicket_ = 1;
  // Written under mutex_, read without it for figures.
  const ServerFigures figures_;
  std::atomic<size_t> inflating_{0};
  std::atomic<size_t> peakInflating_{0};
  std::atomic<uint64_t> granted_{0};
  std::atomic<uint64_t> refused_{0};
  std::atomic<uint64_t> waited_{0};
  std::atomic<size_t> waiting_{0};
  std::atomic<uint64_t> inflated_{0};
};

}  // namespace rpc
