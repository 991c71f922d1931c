/*
 * Passes the newest server list from writers to readers through a single slot under one mutex;
 * take sleeps until put or close wakes it.
 */
#include "rpc/client/discovery.h"

namespace rpc::client {

ChangeFeed::Put ChangeFeed::put(ServerList list) {
  std::lock_guard lock(mutex_);
  if (closed_) return Put::Closed;
  list_ = std::move(list);
  changed_.notify_all();
  return Put::Delivered;
}

std::optional<ServerList> ChangeFeed::take() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return closed_ || list_; });
  std::optional<ServerList> out = std::move(list_);
  // A moved-from optional still counts as set; without this reset the next take would return at
  // once.
  list_.reset();
  return out;
}

std::optional<ServerList> ChangeFeed::tryTake() {
  std::lock_guard lock(mutex_);
  std::optional<ServerList> out = std::move(list_);
  list_.reset();
  return out;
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
