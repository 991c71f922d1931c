#include "rpc/client/discovery.h"

namespace rpc::client {

ChangeFeed::Put ChangeFeed::put(ServerList list, std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  bool room = changed_.wait_for(lock, wait, [&] { return closed_ || lists_.size() < kCapacity; });
  if (closed_) return Put::Closed;
  if (!room) return Put::Full;
  lists_.push_back(std::move(list));
  changed_.notify_all();
  return Put::Delivered;
}

std::optional<ServerList> ChangeFeed::take() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return closed_ || !lists_.empty(); });
  if (lists_.empty()) return std::nullopt;
  ServerList list = std::move(lists_.front());
  lists_.pop_front();
  changed_.notify_all();
  return list;
}

void ChangeFeed::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

bool ChangeFeed::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace rpc::client
