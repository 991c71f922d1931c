#include "registry/discovery/registry_discovery.h"

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <system_error>

#include "base/console.h"

namespace registry {

namespace console = rpc::console;

// What the watch thread and the streams' tasks share.
struct RegistryDiscovery::Shared {
  std::unique_ptr<registry::RegistryStore> store;
  std::mutex mutex;
  std::condition_variable changed;
  bool stop = false;
};

// One change stream; its fields are guarded by Shared::mutex.
struct RegistryDiscovery::Stream {
  bool ended = false;
  // The newest list the watch thread has not taken yet: a newer one
  // replaces it, so the thread always gets the latest state.
  std::optional<std::vector<registry::StoreEntry>> list;
};

std::string servicePathOf(std::string_view basePath, std::string_view serviceName) {
  std::string path = std::string(basePath) + "/" + std::string(serviceName);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

RegistryDiscovery::RegistryDiscovery(std::string path, std::shared_ptr<Shared> shared)
    : path_(std::move(path)), prefix_(path_ + "/"), shared_(std::move(shared)) {}

base::Result<std::shared_ptr<RegistryDiscovery>> RegistryDiscovery::create(
    std::string_view basePath, std::string_view serviceName,
    const std::vector<std::string>& registryAddresses, registry::StoreOptions storeOptions,
    RewatchPause pause) {
  auto shared = std::make_shared<Shared>();
  base::Result<std::unique_ptr<registry::RegistryStore>> store =
      registry::RegistryStore::create(registryAddresses, std::move(storeOptions));
  if (!store) {
    console::infof("cannot create store: %v", store.error());
    return store.error();
  }
  shared->store = std::move(*store);
  std::shared_ptr<RegistryDiscovery> d(
      new RegistryDiscovery(servicePathOf(basePath, serviceName), std::move(shared)));
  base::Result<std::vector<registry::StoreEntry>> entries = d->shared_->store->list(d->path_);
  if (!entries && entries.error().kind() != Error::Kind::NotFound) {
    console::infof("cannot get services of from registry: %v, err: %v", d->path_, entries.error());
    return entries.error();
  }
  d->current_ = d->toServers(entries ? *entries : std::vector<registry::StoreEntry>{});
  d->rewatchPause_ = std::move(pause);
  try {
    d->watcher_ = std::thread([raw = d.get()] { raw->watch(); });
  } catch (const std::system_error& err) {
    // No thread to be had: an error for this caller, not the end of the
    // process.
    return Error::overloaded(std::string("discovery: cannot start its watch: ") + err.what());
  }
  return d;
}

RegistryDiscovery::~RegistryDiscovery() {
  close();
  if (watcher_.joinable()) watcher_.join();
}

ServerList RegistryDiscovery::toServers(const std::vector<registry::StoreEntry>& entries) const {
  ServerList list;
  for (const auto& entry : entries) {
    // The registry matches keys by plain prefix, so a service whose name
    // extends this one's ("users" for "user") is listed too.
    if (entry.key.compare(0, prefix_.size(), prefix_) != 0) continue;
    list.push_back(ServerEntry{entry.key.substr(prefix_.size()), entry.value});
  }
  return list;
}

ServerList RegistryDiscovery::listServers() {
  std::shared_lock lock(listMutex_);
  return current_;
}

std::shared_ptr<ChangeFeed> RegistryDiscovery::watchServers() {
  auto feed = std::make_shared<ChangeFeed>();
  std::lock_guard lock(feedsMutex_);
  feeds_.push_back(feed);
  return feed;
}

void RegistryDiscovery::stopWatching(const std::shared_ptr<ChangeFeed>& feed) {
  std::lock_guard lock(feedsMutex_);
  std::erase(feeds_, feed);
}

void RegistryDiscovery::close() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stop = true;
    shared_->changed.notify_all();
  }
  // The stream's blocking read ends now rather than when the registry
  // answers, so the watch thread can join it at once.
  shared_->store->cancel();
}

void RegistryDiscovery::runStream(std::shared_ptr<Shared> shared, std::shared_ptr<Stream> stream,
                                  std::string path) {
  uint64_t index = 0;
  for (;;) {
    {
      std::lock_guard lock(shared->mutex);
      if (shared->stop) break;
    }
    base::Result<registry::Listing> listing =
        shared->store->watchList(path, index, registry::kBlockingWait);
    if (!listing) break;
    if (listing->index == index) continue;
    index = listing->index;
    std::lock_guard lock(shared->mutex);
    if (shared->stop) break;
    stream->list = std::move(listing->entries);
    shared->changed.notify_all();
  }
  std::lock_guard lock(shared->mutex);
  stream->ended = true;
  shared->changed.notify_all();
}

void RegistryDiscovery::watch() {
  std::chrono::milliseconds pause = kFirstRewatchPause;
  // The change stream of the moment: joined before the next one starts
  // (it has ended) and when the discovery closes (Close cancels its read).
  std::thread streamer;
  auto joinStream = [&streamer] {
    if (streamer.joinable()) streamer.join();
  };
  for (;;) {
    auto stream = std::make_shared<Stream>();
    // A thread that cannot start is retried after the pause, as a failed
    // stream is.
    bool started = true;
    try {
      streamer = std::thread(runStream, shared_, stream, path_);
    } catch (const std::system_error&) {
      started = false;
      std::lock_guard lock(shared_->mutex);
      stream->ended = true;
    }
    bool answered = false;
    for (;;) {
      std::vector<registry::StoreEntry> entries;
      {
        std::unique_lock lock(shared_->mutex);
        shared_->changed.wait(lock, [&] { return shared_->stop || stream->ended || stream->list; });
        if (shared_->stop) {
          lock.unlock();
          joinStream();
          console::infof("discovery has been closed");
          return;
        }
        if (!stream->list) break;
        entries = std::move(*stream->list);
        stream->list.reset();
      }
      answered = true;
      ServerList list = toServers(entries);
      {
        std::unique_lock lock(listMutex_);
        current_ = list;
      }
      deliver(list);
    }
    if (started) {
      console::warnf("chan is closed and will rewatch");
    } else {
      console::warnf("discovery: cannot start a change stream; will retry");
    }
    // While the registry is away every stream fails at once: without a
    // pause this thread would dial it as fast as connections are refused.
    if (answered) pause = kFirstRewatchPause;
    joinStream();  // it has ended
    if (!pauseBeforeRewatch(pause)) {
      console::infof("discovery has been closed");
      return;
    }
    pause = std::min(pause * 2, kMaxRewatchPause);
  }
}

bool RegistryDiscovery::pauseBeforeRewatch(std::chrono::milliseconds pause) {
  if (rewatchPause_) rewatchPause_(pause);
  std::unique_lock lock(shared_->mutex);
  if (!rewatchPause_) shared_->changed.wait_for(lock, pause, [&] { return shared_->stop; });
  return !shared_->stop;
}

void RegistryDiscovery::deliver(const ServerList& list) {
  // A feed keeps only the newest list, so putting never waits: no thread
  // per delivery, and a slow reader never holds the watch up.
  std::lock_guard lock(feedsMutex_);
  for (const auto& feed : feeds_) feed->put(list);
}

}  // namespace registry
