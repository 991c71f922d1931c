// Hook objects attached to a service client and shared with its connections.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"

namespace rpc::client {

class ServerConnection;

class ClientPlugin {
 public:
  virtual ~ClientPlugin() = default;
  // Runs once when a connection of the client ends, under the connection's
  // lock (and the client's, when the client closes it): it must not call back
  // into that connection or client on this thread.
  virtual Error clientConnectionClose(ServerConnection& connection) = 0;
};

// The list is replaced as a whole on every change, so a walk over a
// snapshot is never disturbed by a concurrent add or remove.
class PluginList {
 public:
  using List = std::vector<std::shared_ptr<ClientPlugin>>;

  std::shared_ptr<const List> snapshot() const {
    std::lock_guard lock(mutex_);
    return list_;
  }
  void add(std::shared_ptr<ClientPlugin> plugin) {
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<List>(*list_);
    next->push_back(std::move(plugin));
    list_ = std::move(next);
  }
  void remove(const ClientPlugin* plugin) {
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<List>();
    for (const auto& p : *list_) {
      if (p.get() != plugin) next->push_back(p);
    }
    list_ = std::move(next);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const List> list_ = std::make_shared<List>();
};

}  // namespace rpc::client
