/*
 * Maps key-value operations onto HTTP requests under /v1/kv/ and turns status codes and JSON
 * answers back into entries or errors. A put with a lifetime first goes through the session step
 * and only then writes the value. Single reads, listings and entry lookups each judge a 404 their
 * own way: as an error, an empty list or an entry marked not found. The requests built here watch
 * closing_, which the destructor sets before it joins the watcher threads.
 */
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

// The flag goes up first, since a join could otherwise wait out a blocking read. The list is
// swapped out under the lock and joined outside it, so the mutex is not held while threads wind
// down; client_ is destroyed only after this body.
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
  // Set after the environment is applied, so the caller's address wins over one found there.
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
  // The session step comes before the write: when it fails, the value is not sent. Zero and
  // negative lifetimes skip it.
  if (options.lifetime.count() > 0) {
    if (auto err = holdWithSession(key, options.lifetime)) return err;
  }
  HttpRequest r = request("PUT", key);
  r.query["flags"] = std::to_string(kLockFlags);
  r.contentType = "application/octet-stream";
  r.body = std::string(value);
  base::Result<HttpResponse> resp = client_->send(r);
  if (!resp) return resp.error();
  if (resp->status != 200) return client_->unexpectedStatus(*resp);
  return {};
}

base::Result<StoreEntry> RegistryStore::get(const std::string& key) {
  HttpRequest r = request("GET", key);
  // Consul's consistent mode makes the leader confirm its role before it answers, which rules out
  // a stale read; list() and watchList() do not ask for it.
  r.query["consistent"] = "";
  base::Result<HttpResponse> resp = client_->send(r);
  if (!resp) return resp.error();
  if (resp->status == 404) return base::Error::notFound(kKeyNotFound);
  if (resp->status != 200) return client_->unexpectedStatus(*resp);
  auto records = parseKvList(resp->body);
  if (!records) return malformedAnswer(r);
  if (records->empty()) return base::Error::notFound(kKeyNotFound);
  // The index is that of the whole answer, while listing() gives each entry its own modifyIndex.
  // Without the header it is 0.
  return StoreEntry{std::move(records->front().key), std::move(records->front().value),
                    resp->consulIndex.value_or(0)};
}

base::Result<bool> RegistryStore::exists(const std::string& key) {
  base::Result<StoreEntry> entry = get(key);
  if (entry.ok()) return true;
  // Other failures stay errors, so an unreachable registry is not mistaken for a missing key.
  if (entry.error().kind() == base::Error::Kind::NotFound) return false;
  return entry.error();
}

base::Error RegistryStore::remove(const std::string& key) {
  if (auto err = refuseLeadingSlash(key)) return err;
  // Consul answers 200 to the deletion of a missing key, so this read is what yields NotFound.
  if (base::Result<StoreEntry> entry = get(key); !entry) return entry.error();
  HttpRequest r = request("DELETE", key);
  base::Result<HttpResponse> resp = client_->send(r);
  if (!resp) return resp.error();
  if (resp->status != 200) return client_->unexpectedStatus(*resp);
  return {};
}

base::Result<Listing> RegistryStore::listing(const std::string& prefix, Query query,
                                             bool missingIsEmpty) {
  HttpRequest r = request("GET", prefix);
  r.query = std::move(query);
  base::Result<HttpResponse> resp = client_->send(r);
  if (!resp) return resp.error();
  Listing out;
  // Read before the 404 check, so an empty watch answer still carries the index for the next call.
  out.index = resp->consulIndex.value_or(0);
  if (resp->status == 404) {
    if (missingIsEmpty) return out;
    return base::Error::notFound(kKeyNotFound);
  }
  if (resp->status != 200) return client_->unexpectedStatus(*resp);
  auto records = parseKvList(resp->body);
  if (!records) return malformedAnswer(r);
  for (auto& rec : *records) {
    // With prefix "a/", records "a/" and "a/x" give just "a/x"; "a/" alone gives an empty listing,
    // not NotFound.
    if (rec.key == prefix) continue;
    out.entries.push_back(StoreEntry{std::move(rec.key), std::move(rec.value), rec.modifyIndex});
  }
  return out;
}

base::Result<std::vector<StoreEntry>> RegistryStore::list(const std::string& prefix) {
  base::Result<Listing> found = listing(prefix, Query{{"recurse", ""}}, false);
  if (!found) return found.error();
  return std::move(found->entries);
}

base::Result<Listing> RegistryStore::watchList(const std::string& prefix, uint64_t index,
                                               std::chrono::milliseconds wait) {
  Query q{{"recurse", ""}, {"wait", formatWait(wait)}};
  // Without an index Consul answers at once, so a first call with 0 fetches the current state;
  // passing back the returned index makes the next call block.
  if (index != 0) q["index"] = std::to_string(index);
  return listing(prefix, std::move(q), true);
}

base::Result<RegistryStore::EntryState> RegistryStore::readEntry(const std::string& key,
                                                                 Query query) {
  HttpRequest r = request("GET", key);
  r.query = std::move(query);
  base::Result<HttpResponse> resp = client_->send(r);
  if (!resp) return resp.error();
  EntryState out;
  out.index = resp->consulIndex.value_or(0);
  // A missing entry is no error here: found stays false and the index is kept.
  if (resp->status == 404) return out;
  if (resp->status != 200) return client_->unexpectedStatus(*resp);
  auto records = parseKvList(resp->body);
  if (!records) return malformedAnswer(r);
  if (records->empty()) return out;
  out.found = true;
  out.flags = records->front().flags;
  out.session = std::move(records->front().session);
  return out;
}

}  // namespace registry
