#include "registry/store/registry_store.h"

#include <fmt/format.h>

#include "registry/store/kv_codec.h"

namespace registry {
namespace {

base::Error refuseLeadingSlash(const std::string& key) {
  if (!key.empty() && key[0] == '/') {
    return base::Error::failed("Invalid key. Key must not begin with a '/': " + key);
  }
  return {};
}

base::Error malformedAnswer(const HttpRequest& r) {
  return base::Error::failed(fmt::format("malformed registry answer to {} {}", r.method, r.path));
}

}  // namespace

RegistryStore::RegistryStore(std::unique_ptr<RegistryClient> client, StoreOptions options)
    : client_(std::move(client)), options_(std::move(options)) {}

RegistryStore::~RegistryStore() {
  closing_.store(true);
  std::vector<Watcher> watchers;
  {
    std::lock_guard lock(watchersMutex_);
    watchers.swap(watchers_);
  }
  for (auto& w : watchers) w.thread.join();
}

base::Result<std::unique_ptr<RegistryStore>> RegistryStore::create(
    const std::vector<std::string>& addresses, StoreOptions options) {
  if (addresses.empty()) return base::Error::failed("no registry address given");
  if (addresses.size() > 1)
    return base::Error::failed("consul does not support multiple endpoints");
  if (!options.env) options.env = &processEnv;
  if (!options.warn) options.warn = &warnToConsole;
  if (!options.sleep) options.sleep = StoreOptions{}.sleep;
  ClientSettings settings;
  applyEnvironment(settings, ClientKind::Store, options.env, options.warn);
  settings.address = addresses.front();
  base::Result<std::unique_ptr<RegistryClient>> client =
      RegistryClient::create(std::move(settings), ClientKind::Store);
  if (!client) return client.error();
  return std::unique_ptr<RegistryStore>(new RegistryStore(std::move(*client), std::move(options)));
}

HttpRequest RegistryStore::request(std::string method, const std::string& key) const {
  HttpRequest r;
  r.method = std::move(method);
  r.path = "/v1/kv/" + escapePath(key);
  r.cancel = &closing_;
  return r;
}

base::Error RegistryStore::put(const std::string& key, std::string_view value,
                               const WriteOptions& options) {
  if (auto err = refuseLeadingSlash(key)) return err;
  if (options.lifetime.count() > 0) {
    if (auto err = holdWithSession(key, options.lifetime)) return err;
  }
  HttpRequest r = request("PUT", key);
  r.query["flags"] = std::to_string(kLockFlags);
  r.contentType = "application/octet-stream";
  r.body = std::string(value);
  HttpResponse resp;
  if (auto err = client_->send(r, resp)) return err;
  if (resp.status != 200) return client_->unexpectedStatus(resp);
  return {};
}

base::Error RegistryStore::get(const std::string& key, StoreEntry& out) {
  HttpRequest r = request("GET", key);
  r.query["consistent"] = "";
  HttpResponse resp;
  if (auto err = client_->send(r, resp)) return err;
  if (resp.status == 404) return base::Error::notFound(kKeyNotFound);
  if (resp.status != 200) return client_->unexpectedStatus(resp);
  auto records = parseKvList(resp.body);
  if (!records) return malformedAnswer(r);
  if (records->empty()) return base::Error::notFound(kKeyNotFound);
  out = StoreEntry{std::move(records->front().key), std::move(records->front().value),
                   resp.consulIndex.value_or(0)};
  return {};
}

base::Error RegistryStore::exists(const std::string& key, bool& out) {
  StoreEntry entry;
  base::Error err = get(key, entry);
  if (err.kind() == base::Error::Kind::NotFound) {
    out = false;
    return {};
  }
  if (err) return err;
  out = true;
  return {};
}

base::Error RegistryStore::remove(const std::string& key) {
  if (auto err = refuseLeadingSlash(key)) return err;
  StoreEntry entry;
  if (auto err = get(key, entry)) return err;
  HttpRequest r = request("DELETE", key);
  HttpResponse resp;
  if (auto err = client_->send(r, resp)) return err;
  if (resp.status != 200) return client_->unexpectedStatus(resp);
  return {};
}

base::Error RegistryStore::listing(const std::string& prefix, Query query, bool missingIsEmpty,
                                   std::vector<StoreEntry>& out, uint64_t& outIndex) {
  HttpRequest r = request("GET", prefix);
  r.query = std::move(query);
  HttpResponse resp;
  if (auto err = client_->send(r, resp)) return err;
  out.clear();
  outIndex = resp.consulIndex.value_or(0);
  if (resp.status == 404) {
    if (missingIsEmpty) return {};
    return base::Error::notFound(kKeyNotFound);
  }
  if (resp.status != 200) return client_->unexpectedStatus(resp);
  auto records = parseKvList(resp.body);
  if (!records) return malformedAnswer(r);
  for (auto& rec : *records) {
    if (rec.key == prefix) continue;
    out.push_back(StoreEntry{std::move(rec.key), std::move(rec.value), rec.modifyIndex});
  }
  return {};
}

base::Error RegistryStore::list(const std::string& prefix, std::vector<StoreEntry>& out) {
  uint64_t index = 0;
  return listing(prefix, Query{{"recurse", ""}}, false, out, index);
}

base::Error RegistryStore::watchList(const std::string& prefix, uint64_t index,
                                     std::chrono::milliseconds wait, std::vector<StoreEntry>& out,
                                     uint64_t& outIndex) {
  Query q{{"recurse", ""}, {"wait", formatWait(wait)}};
  if (index != 0) q["index"] = std::to_string(index);
  return listing(prefix, std::move(q), true, out, outIndex);
}

base::Error RegistryStore::readEntry(const std::string& key, Query query, EntryState& out) {
  HttpRequest r = request("GET", key);
  r.query = std::move(query);
  HttpResponse resp;
  if (auto err = client_->send(r, resp)) return err;
  out = EntryState{};
  out.index = resp.consulIndex.value_or(0);
  if (resp.status == 404) return {};
  if (resp.status != 200) return client_->unexpectedStatus(resp);
  auto records = parseKvList(resp.body);
  if (!records) return malformedAnswer(r);
  if (records->empty()) return {};
  out.found = true;
  out.flags = records->front().flags;
  out.session = std::move(records->front().session);
  return {};
}

}  // namespace registry
