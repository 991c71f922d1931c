// A bounded stock of reusable objects (held by owning pointers) shared
// between threads.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

namespace rpc::protocol {

template <class Ptr>
class Recycler {
 public:
  explicit Recycler(size_t maxKept) : maxKept_(maxKept) {}

  // A kept object, or make() when none is left.
  template <class Make>
  Ptr take(Make&& make) {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        Ptr item = std::move(free_.back());
        free_.pop_back();
        return item;
      }
    }
    return make();
  }

  // Keeps `item` for reuse, or frees it when the stock is full.
  void give(Ptr item) {
    if (!item) return;
    std::lock_guard lock(mutex_);
    if (free_.size() < maxKept_) free_.push_back(std::move(item));
  }

  size_t kept() const {
    std::lock_guard lock(mutex_);
    return free_.size();
  }

 private:
  const size_t maxKept_;
  mutable std::mutex mutex_;
  std::vector<Ptr> free_;
};

}  // namespace rpc::protocol
