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
// A payload that finds every slot taken waits its turn (first come, first
// served) for at most `maxWait`, with at most `maxWaiting` others; past
// either it is refused with an error of kind Overloaded, and nothing of it
// is inflated. Waiting, rather than refusing at once, lets an honest
// compressed call through a short burst; the two bounds keep a flood from
// holding more than `maxWaiting` threads or any call for long.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error.h"
#include "metrics/limits.h"
#include "rpc/protocol/message.h"

namespace rpc {

class InflateGate {
 public:
  struct Options {
    // Payloads inflated at once; 0: half the cores, at least one (the
    // other half keeps reading and running calls).
    size_t slots = 0;
    // Payloads waiting for a slot; 0: eight per slot.
    size_t maxWaiting = 0;
    std::chrono::milliseconds maxWait{1000};
  };

  struct Outcome {
    // The payload cannot be read: too large (kind Overloaded) or not gzip
    // (kind Failed). The connection's stream is no longer trusted.
    Error error;
    // No slot in time: the reply to send instead of the call's, an error of
    // kind Overloaded. The payload is as it came and the stream is in step.
    std::optional<protocol::RpcMessage> refusal;
  };

  // What the gate has seen, for tests and diagnostics.
  struct Figures {
    size_t inflating = 0;      // now
    size_t peakInflating = 0;  // ever at once
    size_t peakWaiting = 0;    // ever at once
    uint64_t granted = 0;      // slots handed out
    uint64_t refused = 0;
  };

  // A slot held until destroyed; empty when the gate refused one.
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

   private:
    friend class InflateGate;
    explicit Slot(InflateGate* gate) : gate_(gate) {}
    InflateGate* gate_ = nullptr;
  };

  explicit InflateGate(Options options);
  InflateGate(const InflateGate&) = delete;
  InflateGate& operator=(const InflateGate&) = delete;

  // Inflates `message`'s payload, if compressed, to at most `cap` bytes
  // once a slot is free (protocol::inflatePayload). A refusal is counted
  // as limit "inflating" of `site`.
  Outcome inflate(protocol::RpcMessage& message, size_t cap, metrics::Site site);

  // A slot, once free, for inflating done by the caller; waits as inflate
  // does.
  Slot acquire();

  size_t slots() const { return slots_; }
  size_t maxWaiting() const { return maxWaiting_; }
  Figures figures() const;

 private:
  struct Waiter {
    std::condition_variable wake;
    bool granted = false;
  };

  void leave();

  const size_t slots_;
  const size_t maxWaiting_;
  const std::chrono::milliseconds maxWait_;

  mutable std::mutex mutex_;
  std::list<Waiter*> waiting_;  // oldest first
  Figures figures_;
};

}  // namespace rpc
