// Sources of one service's server list, and the feeds through which they
// announce a new list.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace rpc::client {

// One server as a discovery reports it: its address ("tcp@host:port" or a
// bare "host:port") and its metadata, a URL query text, possibly empty.
struct ServerEntry {
  std::string address;
  std::string metadata;
  friend bool operator==(const ServerEntry&, const ServerEntry&) = default;
};
using ServerList = std::vector<ServerEntry>;

// The newest server list not yet taken: each list replaces the one before,
// taken or not, so putting never waits and a reader always gets the latest
// state. The owner closes it; a closed feed takes nothing and yields what it
// still holds, then nothing.
class ChangeFeed {
 public:
  enum class Put { Delivered, Closed };

  Put put(ServerList list);
  // Blocks until a list comes or the feed is closed and empty (nullopt).
  std::optional<ServerList> take();
  // The list waiting, if any, without blocking.
  std::optional<ServerList> tryTake();
  void close();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<ServerList> list_;
  bool closed_ = false;
};

class Discovery {
 public:
  virtual ~Discovery() = default;
  // The list as it is now; later changes replace it rather than alter it.
  virtual ServerList listServers() = 0;
  // A new feed, or null when this source never changes.
  virtual std::shared_ptr<ChangeFeed> watchServers() = 0;
  // Nothing more goes to `feed`; its owner closes it.
  virtual void stopWatching(const std::shared_ptr<ChangeFeed>& feed) = 0;
  virtual void close() = 0;
};

// One fixed server that never changes.
class FixedDiscovery final : public Discovery {
 public:
  FixedDiscovery(std::string address, std::string metadata)
      : entry_{std::move(address), std::move(metadata)} {}

  ServerList listServers() override { return {entry_}; }
  std::shared_ptr<ChangeFeed> watchServers() override { return nullptr; }
  void stopWatching(const std::shared_ptr<ChangeFeed>&) override {}
  void close() override {}

 private:
  const ServerEntry entry_;
};

}  // namespace rpc::client
