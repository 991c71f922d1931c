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
// A payload that finds every slot taken is refused at once with an error
// of kind Overloaded, and nothing of it is inflated, as a call beyond
// maxBlockingCalls is. It does not wait: a wait would hold the thread that
// runs the call, often an I/O thread, and under a flood of bombs every
// waiting place stays taken anyway (a bounded wait measured worse for the
// other clients than refusing at once).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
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
    uint64_t refused = 0;
  };

  // Inflates `message`'s payload, if compressed, to at most `cap` bytes
  // when a slot is free (protocol::inflatePayload). A refusal is counted
  // as limit "inflating" of `site`.
  Outcome inflate(protocol::RpcMessage& message, size_t cap, metrics::Site site) {
    return inflate(message, cap, site, Slot());
  }
  // The same with a slot the caller already holds, if `held` is one.
  Outcome inflate(protocol::RpcMessage& message, size_t cap, metrics::Site site, Slot held);

  // The Overloaded reply to `message` when no slot is free, counted as
  // limit "inflating" of `site`.
  protocol::RpcMessage refusal(const protocol::RpcMessage& message, metrics::Site site) const;

  // A slot for inflating done by the caller, if one is free.
  Slot acquire();

  size_t slots() const { return slots_; }
  Figures figures() const;

 private:
  void leave();

  const size_t slots_;
  const ServerFigures figures_;
  std::atomic<size_t> inflating_{0};
  std::atomic<size_t> peakInflating_{0};
  std::atomic<uint64_t> granted_{0};
  std::atomic<uint64_t> refused_{0};
};

}  // namespace rpc
