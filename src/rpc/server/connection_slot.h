// One connection counted against the service port's connection cap, from
// accept until the connection ends, whichever door took it.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

namespace rpc {

class ConnectionSlot {
 public:
  // Counts nothing.
  ConnectionSlot() = default;
  // `open` was already raised for this connection. It is shared: a
  // connection may outlive the server that accepted it.
  explicit ConnectionSlot(std::shared_ptr<std::atomic<size_t>> open) : open_(std::move(open)) {}
  ConnectionSlot(ConnectionSlot&& other) noexcept = default;
  ConnectionSlot& operator=(ConnectionSlot&& other) noexcept {
    if (this != &other) {
      release();
      open_ = std::move(other.open_);
    }
    return *this;
  }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot() { release(); }

 private:
  void release() {
    if (open_) open_->fetch_sub(1, std::memory_order_relaxed);
    open_.reset();
  }
  std::shared_ptr<std::atomic<size_t>> open_;
};

}  // namespace rpc
