#include "rpc/server/inflate_gate.h"

#include <algorithm>
#include <thread>

#include "fmt/format.h"
#include "rpc/protocol/frame_parser.h"
#include "rpc/server/rpc_server.h"

namespace rpc {

InflateGate::InflateGate(size_t slots, ServerFigures figures)
    : slots_(slots > 0 ? slots : std::max<size_t>(1, std::thread::hardware_concurrency() / 2)),
      figures_(std::move(figures)) {}

InflateGate::Outcome InflateGate::inflate(protocol::RpcMessage& message, size_t cap,
                                          metrics::Site site, Slot held) {
  if (!message.payloadDeflated()) return {};
  Slot slot = held ? std::move(held) : acquire();
  if (!slot) return {{}, refusal(message, site)};
  return {protocol::inflatePayload(message, cap), {}};
}

protocol::RpcMessage InflateGate::refusal(const protocol::RpcMessage& message,
                                          metrics::Site site) const {
  figures_.limitHit(site, metrics::Limit::Inflating);
  protocol::RpcMessage reply = protocol::makeReply(message);
  RpcServer::setErrorReply(
      reply, Error::overloaded(fmt::format("{}server overloaded: {} compressed payloads are being "
                                           "inflated, the limit; try again later",
                                           kTransportPrefix, slots_)));
  return reply;
}

InflateGate::Slot InflateGate::acquire() {
  size_t taken = inflating_.load(std::memory_order_relaxed);
  do {
    if (taken >= slots_) {
      refused_.fetch_add(1, std::memory_order_relaxed);
      return {};
    }
  } while (!inflating_.compare_exchange_weak(taken, taken + 1, std::memory_order_acq_rel));
  const size_t now = taken + 1;
  size_t peak = peakInflating_.load(std::memory_order_relaxed);
  while (now > peak && !peakInflating_.compare_exchange_weak(peak, now)) {
  }
  granted_.fetch_add(1, std::memory_order_relaxed);
  return Slot(this);
}

void InflateGate::leave() {
  inflating_.fetch_sub(1, std::memory_order_acq_rel);
}

InflateGate::Figures InflateGate::figures() const {
  return {inflating_.load(), peakInflating_.load(), granted_.load(), refused_.load()};
}

}  // namespace rpc
