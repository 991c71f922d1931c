/*
 * Keeps a server's service entries present in a Consul key-value store. Registering a service
 * writes the path from the base entry down and records the name with its metadata; a background
 * thread then rewrites the recorded instance entries before their lifetime ends, merging in rates
 * counted by the server hooks. start() has to come first, because it sets the expiry that
 * lifetime() adds to the update interval. Callers and the upkeep thread share the names and
 * metadata under namesMutex_, while refreshMutex_ keeps a tick and a removal apart.
 */
#include "registry/plugin/registry_plugin.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/console.h"
#include "registry/plugin/query_form.h"
#include "registry/plugin/tick_schedule.h"

namespace registry {
namespace {

std::string dropLeadingSlash(std::string path) {
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  return path;
}

// The result is a view into the argument, so it must not outlive the text passed in; blank text
// gives an empty view.
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

std::string rateText(MetricsRegistry& metrics, std::string_view name) {
  std::shared_ptr<Meter> meter = metrics.meter(name);
  meter->refreshIfDue();
  return fmt::format("{:.2f}", meter->rateMean());
}

}  // namespace

RegistryPlugin::RegistryPlugin(RegistryPluginSettings settings)
    : settings_(std::move(settings)), basePath_(dropLeadingSlash(settings_.basePath)) {}

RegistryPlugin::~RegistryPlugin() {
  stop();
}

void RegistryPlugin::stop() {
  {
    // The flag changes under the mutex the loop waits with; otherwise the loop could test it, miss
    // the notification and sleep for a whole interval.
    std::lock_guard lock(stopMutex_);
    stopping_ = true;
  }
  stopSignal_.notify_all();
  // False when no thread was started or an earlier stop() already joined it, so stop() can be
  // called again, as the destructor does after releaseSessions().
  if (upkeep_.joinable()) upkeep_.join();
}

base::Result<RegistryStore*> RegistryPlugin::ensureStore() {
  std::lock_guard lock(storeMutex_);
  // A failed creation leaves store_ empty, so the next call tries again. Once made, the store
  // stays until the plug-in is destroyed, which keeps the returned raw pointer valid after the
  // lock is gone.
  if (!store_) {
    base::Result<std::unique_ptr<RegistryStore>> made =
        RegistryStore::create(settings_.registryAddresses, settings_.storeOptions);
    if (!made) {
      rpc::console::errorf("cannot create consul registry: %v", made.error());
      return made.error();
    }
    store_ = std::move(*made);
  }
  return store_.get();
}

base::Error RegistryPlugin::putLogged(const std::string& key, std::string_view value,
                                      std::chrono::milliseconds lifetime) {
  base::Result<RegistryStore*> store = ensureStore();
  if (!store) return store.error();
  base::Error err = (*store)->put(key, value, WriteOptions{lifetime});
  if (err) rpc::console::errorf("cannot create consul path %s: %v", key, err);
  return err;
}

base::Error RegistryPlugin::start() {
  // Must precede the first lifetime() call below. With an interval of 10 s and an expiry of 0,
  // expiry_ becomes 10 s and the lifetime 20 s, so an entry outlasts one late tick.
  expiry_ = settings_.expiry.count() == 0 ? settings_.updateInterval : settings_.expiry;
  if (base::Result<RegistryStore*> store = ensureStore(); !store) return store.error();
  if (base::Error err = putLogged(basePath_, kBaseMarker, lifetime())) return err;
  if (settings_.updateInterval.count() > 0 && settings_.upkeepThread) {
    upkeep_ = std::thread([this] { upkeepLoop(); });
  }
  return {};
}

std::string RegistryPlugin::instanceKey(std::string_view name) const {
  return basePath_ + "/" + std::string(name) + "/" + settings_.serviceAddress;
}

base::Error RegistryPlugin::writeServicePath(const std::string& name) {
  if (base::Error err = putLogged(basePath_, kBaseMarker, {})) return err;
  return putLogged(basePath_ + "/" + name, name, {});
}

base::Error RegistryPlugin::registerService(std::string_view name, std::string_view metadata) {
  // Trimming serves this test only: a name with outer spaces is accepted and keeps them in its
  // key.
  if (trimSpace(name).empty()) {
    return base::Error::failed("Register service `name` can't be empty");
  }
  const std::string service(name);
  if (base::Error err = writeServicePath(service)) return err;
  if (base::Error err = putLogged(instanceKey(service), metadata, lifetime())) return err;
  // Recorded only after every write succeeded, so the upkeep does not refresh a service whose
  // registration failed. Registering a name twice lists it twice but keeps just the latest
  // metadata.
  std::unique_lock lock(namesMutex_);
  names_.push_back(service);
  metadata_[service] = std::string(metadata);
  return {};
}

base::Error RegistryPlugin::unregisterService(std::string_view name) {
  {
    std::shared_lock lock(namesMutex_);
    // With nothing registered this succeeds before the name is checked, so even a blank name is no
    // error then.
    if (names_.empty()) return {};
  }
  if (trimSpace(name).empty()) {
    return base::Error::failed("Unregister service `name` can't be empty");
  }
  const std::string service(name);
  if (base::Error err = writeServicePath(service)) return err;
  const std::string key = instanceKey(service);
  base::Result<RegistryStore*> store = ensureStore();
  if (!store) return store.error();
  // Held until the name is forgotten. A tick reads the names under the same mutex, so it either
  // finishes before the removal or no longer sees the name.
  std::lock_guard refresh(refreshMutex_);
  if (base::Error err = (*store)->remove(key)) {
    rpc::console::errorf("cannot remove consul path %s: %v", key, err);
    return err;
  }
  std::unique_lock lock(namesMutex_);
  // Drops every repeat of the name, so one call undoes several registrations.
  std::erase(names_, service);
  metadata_.erase(service);
  return {};
}

std::vector<std::string> RegistryPlugin::registeredNames() const {
  // Returns a copy, so a tick can go through the names without holding namesMutex_ during its
  // store operations.
  std::shared_lock lock(namesMutex_);
  return names_;
}

bool RegistryPlugin::refreshInstance(
    RegistryStore& store, const std::string& name,
    const std::vector<std::pair<std::string, std::string>>& figures) {
  const std::string key = instanceKey(name);
  const WriteOptions withLifetime{lifetime()};
  base::Result<StoreEntry> entry = store.get(key);
  if (!entry) {
    rpc::console::warnf("can't get data of node: %s, will re-create, because of %v", key,
                        entry.error().text());
    std::string metadata;
    {
      std::shared_lock lock(namesMutex_);
      if (auto it = metadata_.find(name); it != metadata_.end()) metadata = it->second;
    }
    if (base::Error perr = store.put(key, metadata, withLifetime)) {
      rpc::console::errorf("cannot re-create consul path %s: %v", key, perr);
      return false;
    }
    // The registry took the write: the entry was only gone (lapsed or
    // deleted), which the upkeep is there to mend.
    return true;
  }
  // A failed write is left to the next tick.
  return !store.put(key, mergeFigures(entry->value, figures), withLifetime);
}

void RegistryPlugin::tick() {
  std::vector<std::pair<std::string, std::string>> figures;
  if (settings_.metrics) {
    figures.emplace_back(kCallsMeter, rateText(*settings_.metrics, kCallsMeter));
    figures.emplace_back(kConnectionsMeter, rateText(*settings_.metrics, kConnectionsMeter));
  }
  base::Result<RegistryStore*> store = ensureStore();
  bool ok = store.ok();
  if (store) {
    std::lock_guard refresh(refreshMutex_);
    // The refresh stands left of && so that it runs even when ok is already false: one failing
    // name does not keep the later ones from being refreshed.
    for (const std::string& name : registeredNames())
      ok = refreshInstance(**store, name, figures) && ok;
  }
  if (settings_.upkeepFigures) settings_.upkeepFigures->ticked(!ok);
}

base::Error RegistryPlugin::releaseSessions() {
  // The upkeep ends first, since a tick running after the release could write the entries again.
  stop();
  std::lock_guard lock(storeMutex_);
  return store_ ? store_->releaseSessions() : base::Error{};
}

void RegistryPlugin::upkeepLoop() {
  TickSchedule schedule(std::chrono::steady_clock::now(), settings_.updateInterval);
  std::unique_lock lock(stopMutex_);
  for (;;) {
    // True means stopping_ was set, false that the due time came. The mutex is released while
    // waiting and again during the tick, so stop() can set the flag at either time, though its
    // join still waits for a running tick.
    if (stopSignal_.wait_until(lock, schedule.nextDue(), [this] { return stopping_; })) return;
    // Recorded before the work starts. With a 10 s interval, a tick begun at 10 s that runs until
    // 35 s is followed at once by another; that one counts 3 intervals as passed, and the next is
    // due at 40 s.
    schedule.fire(std::chrono::steady_clock::now());
    lock.unlock();
    tick();
    lock.lock();
  }
}

base::Error RegistryPlugin::serviceRegistered(std::string_view name, const rpc::Service&,
                                              std::string_view metadata) {
  return registerService(name, metadata);
}

base::Error RegistryPlugin::serviceUnregistered(std::string_view name) {
  return unregisterService(name);
}

bool RegistryPlugin::connectionAccepted(const rpc::ConnectionInfo&) {
  if (settings_.metrics) settings_.metrics->mark(kConnectionsMeter);
  return true;
}

base::Error RegistryPlugin::callStarting(rpc::CallContext&, std::string_view, std::string_view,
                                         base::RecordRef&) {
  if (settings_.metrics) settings_.metrics->mark(kCallsMeter);
  return {};
}

}  // namespace registry
