#include "registry/discovery/service_directory.h"

#include <algorithm>
#include <system_error>

#include "base/console.h"

namespace registry {

namespace console = rpc::console;

class ServiceDirectory::View final : public Discovery {
 public:
  View(std::shared_ptr<ServiceDirectory> dir, std::string name)
      : dir_(std::move(dir)), name_(std::move(name)) {}
  ServerList listServers() override { return dir_->list(name_); }
  std::shared_ptr<ChangeFeed> watchServers() override { return dir_->addFeed(name_); }
  void stopWatching(const std::shared_ptr<ChangeFeed>& feed) override {
    dir_->removeFeed(name_, feed);
  }
  void close() override {}

 private:
  const std::shared_ptr<ServiceDirectory> dir_;
  const std::string name_;
};

ServiceDirectory::ServiceDirectory(std::string path, std::unique_ptr<RegistryStore> store,
                                   DirectoryOptions options)
    : path_(std::move(path)),
      prefix_(path_ + "/"),
      store_(std::move(store)),
      options_(std::move(options)) {}

base::Result<std::shared_ptr<ServiceDirectory>> ServiceDirectory::create(
    std::string_view basePath, const std::vector<std::string>& registryAddresses,
    DirectoryOptions options) {
  base::Result<std::unique_ptr<RegistryStore>> store =
      RegistryStore::create(registryAddresses, options.store);
  if (!store) return store.error();
  // servicePathOf with an empty service name leaves "base/"; trim it.
  std::string path = servicePathOf(basePath, "");
  if (!path.empty() && path.back() == '/') path.pop_back();
  std::shared_ptr<ServiceDirectory> dir(
      new ServiceDirectory(std::move(path), std::move(*store), std::move(options)));
  // The blocking form answers a missing prefix with an empty listing.
  base::Result<Listing> first = dir->store_->watchList(dir->path_, 0, std::chrono::milliseconds(0));
  if (!first) return first.error();
  const uint64_t index = first->index;
  dir->apply(first->entries);
  try {
    dir->watcher_ = std::thread([raw = dir.get(), index] { raw->watch(index); });
  } catch (const std::system_error& err) {
    return Error::overloaded(std::string("registry directory: cannot start its watch: ") +
                             err.what());
  }
  return dir;
}

ServiceDirectory::~ServiceDirectory() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    stopped_.notify_all();
  }
  if (watcher_.joinable()) watcher_.join();
}

void ServiceDirectory::apply(const std::vector<StoreEntry>& entries) {
  std::map<std::string, ServerList> table;
  for (const StoreEntry& entry : entries) {
    if (entry.key.compare(0, prefix_.size(), prefix_) != 0) continue;
    size_t slash = entry.key.find('/', prefix_.size());
    // The service's own entry ("base/service") names no server.
    if (slash == std::string::npos || slash + 1 == entry.key.size()) continue;
    std::string service = entry.key.substr(prefix_.size(), slash - prefix_.size());
    table[service].push_back(ServerEntry{entry.key.substr(slash + 1), entry.value});
  }
  std::lock_guard lock(mutex_);
  // Only the feeds of services whose servers changed hear of it.
  for (auto& [service, feeds] : feeds_) {
    auto before = services_.find(service);
    auto after = table.find(service);
    const ServerList none;
    const ServerList& was = before == services_.end() ? none : before->second;
    const ServerList& is = after == table.end() ? none : after->second;
    if (was == is) continue;
    for (const auto& feed : feeds) feed->put(is);
  }
  services_ = std::move(table);
}

ServerList ServiceDirectory::list(const std::string& serviceName) {
  {
    std::lock_guard lock(mutex_);
    auto it = services_.find(serviceName);
    if (it != services_.end()) return it->second;
  }
  // Not in the table (yet): a service that registered just now may not have
  // reached the watch, so ask the registry for this one. One read, on the
  // caller's thread; the watch brings the table up to date by itself.
  const std::string path = servicePathOf(path_, serviceName);
  base::Result<std::vector<StoreEntry>> entries = store_->list(path);
  if (!entries) return {};
  ServerList servers;
  const std::string prefix = path + "/";
  for (const StoreEntry& entry : *entries) {
    if (entry.key.compare(0, prefix.size(), prefix) != 0) continue;
    servers.push_back(ServerEntry{entry.key.substr(prefix.size()), entry.value});
  }
  return servers;
}

std::shared_ptr<Discovery> ServiceDirectory::service(const std::string& serviceName) {
  return std::make_shared<View>(shared_from_this(), serviceName);
}

std::shared_ptr<ChangeFeed> ServiceDirectory::addFeed(const std::string& serviceName) {
  auto feed = std::make_shared<ChangeFeed>();
  std::lock_guard lock(mutex_);
  feeds_[serviceName].push_back(feed);
  // The list as it is now: a change between the caller's ListServers and
  // this call is not missed. A service not in the table yet was read from
  // the registry directly; the watch puts its list once it arrives.
  if (auto it = services_.find(serviceName); it != services_.end()) feed->put(it->second);
  return feed;
}

void ServiceDirectory::removeFeed(const std::string& serviceName,
                                  const std::shared_ptr<ChangeFeed>& feed) {
  std::lock_guard lock(mutex_);
  auto it = feeds_.find(serviceName);
  if (it == feeds_.end()) return;
  std::erase(it->second, feed);
  // No entry outlives its last feed, so the table of feeds never outgrows
  // the clients that watch.
  if (it->second.empty()) feeds_.erase(it);
}

size_t ServiceDirectory::feedCount() {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const auto& [service, feeds] : feeds_) n += feeds.size();
  return n;
}

void ServiceDirectory::watch(uint64_t index) {
  std::chrono::milliseconds pause = kFirstRewatchPause;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stop_) return;
    }
    base::Result<Listing> listing = store_->watchList(path_, index, options_.blockingWait);
    if (!listing) {
      console::warnf("registry directory: watch of %v failed: %v", path_, listing.error());
      // While the registry is away every read fails at once: pause, longer
      // each time, rather than dial as fast as connections are refused.
      if (!pauseBeforeRetry(pause)) return;
      pause = std::min(pause * 2, kMaxRewatchPause);
      continue;
    }
    pause = kFirstRewatchPause;
    uint64_t next = listing->index;
    // An index that went backwards (the registry restarted) starts over.
    if (next < index) next = 0;
    if (next == index) continue;
    index = next;
    apply(listing->entries);
  }
}

bool ServiceDirectory::pauseBeforeRetry(std::chrono::milliseconds pause) {
  if (options_.pause) options_.pause(pause);
  std::unique_lock lock(mutex_);
  if (!options_.pause) stopped_.wait_for(lock, pause, [&] { return stop_; });
  return !stop_;
}

}  // namespace registry
