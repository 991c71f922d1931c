/*
 * Calls one named service, picking a server at random for each call and reusing one cached
 * connection per address. Server lists come from discovery, pass the filter, and replace the
 * selector when a server is next picked or listed. A cache miss dials with the client's lock
 * released, and callers asking for that address meanwhile wait for the same dial. A blocking call
 * retries on the address it first picked, while start makes a single attempt. mutex_ guards the
 * closed flag, selector, cache and dial table.
 */
#include "rpc/client/service_client.h"

#include <chrono>
#include <functional>

#include "rpc/client/server_filter.h"

namespace rpc::client {
namespace {

// xorshift64*, one state per thread, seeded from the clock and the thread.
uint32_t fastRandom() {
  thread_local uint64_t state = [] {
    uint64_t seed = static_cast<uint64_t>(
                        std::chrono::high_resolution_clock::now().time_since_epoch().count()) ^
                    std::hash<std::thread::id>{}(std::this_thread::get_id());
    // A zero state would stay zero through every shift and xor, so a zero seed is replaced.
    return seed ? seed : 0x9e3779b97f4a7c15ull;
  }();
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return static_cast<uint32_t>((state * 0x2545f4914f6cdd1dull) >> 32);
}

Error closedError() {
  return Error::closed(std::string(kClientClosedText));
}
Error refusedError() {
  return Error::closed(std::string(kClientRefusedText));
}

}  // namespace

// One dial in progress, shared by the caller that opens the connection and those waiting for it. m
// guards the result; each party holds a shared_ptr, so the record outlives its entry in dials_.
struct ServiceClient::Dial {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  Error error;
  std::shared_ptr<ServerConnection> conn;
};

ServiceClient::ServiceClient(std::string serviceName, std::shared_ptr<Discovery> discovery,
                             ClientOptions options)
    : serviceName_(std::move(serviceName)),
      discovery_(std::move(discovery)),
      options_(std::move(options)) {}

std::shared_ptr<ServiceClient> ServiceClient::create(std::string serviceName,
                                                     std::shared_ptr<Discovery> discovery,
                                                     ClientOptions options) {
  std::shared_ptr<ServiceClient> client(
      new ServiceClient(std::move(serviceName), std::move(discovery), std::move(options)));
  // No other thread sees the client yet. Taking its lock here would also
  // order it after whatever lock the creator holds (the pool's), against the
  // order client, connection, pool that the connection-closed hook follows.
  client->setServersLocked(client->discovery_->listServers());
  client->feed_ = client->discovery_->watchServers();
  return client;
}

ServiceClient::~ServiceClient() {
  bool wasClosed;
  {
    std::lock_guard lock(mutex_);
    wasClosed = closed_;
  }
  // close() locks mutex_ itself, so the lock above must be released first.
  if (!wasClosed) close();
}

void ServiceClient::refreshLocked() const {
  if (!feed_) return;
  // When the feed has nothing to take, the previous selector stays in use.
  if (auto list = feed_->tryTake()) setServersLocked(*list);
}

void ServiceClient::setServersLocked(const ServerList& list) const {
  selector_.clear();
  // The filter returns a map, so an address listed twice appears once and is not picked more
  // often.
  for (auto& [address, metadata] : filterServers(list, options_.group)) {
    selector_.push_back(address);
  }
}

std::vector<std::string> ServiceClient::selectable() const {
  std::lock_guard lock(mutex_);
  refreshLocked();
  return selector_;
}

base::Result<std::string> ServiceClient::selectServer() {
  std::lock_guard lock(mutex_);
  if (closed_) return closedError();
  refreshLocked();
  uint64_t n = selector_.size();
  if (n == 0) return Error::failed(std::string(kNoServerText));
  // Scales a 32-bit random number to an index below n: with n = 3 and 0x80000000 the product is
  // 0x180000000, and the shift leaves index 1. The 64-bit n keeps the product from being cut to 32
  // bits.
  return selector_[(n * fastRandom()) >> 32];
}

base::Result<std::shared_ptr<ServerConnection>> ServiceClient::getConnection(
    const std::string& address) {
  std::unique_lock lock(mutex_);
  if (closed_) return refusedError();
  if (address.empty()) return Error::failed(std::string(kNoServerText));
  if (auto it = cache_.find(address); it != cache_.end()) {
    auto conn = it->second;
    if (!conn->isClosing() && !conn->isShutDown()) return conn;
    // The local conn keeps the connection alive past the erase, so it can still be closed.
    cache_.erase(it);
    conn->close();
  }
  if (auto it = dials_.find(address); it != dials_.end()) {
    auto dial = it->second;
    // The dialing thread needs mutex_ to publish its result, so waiting with it held would
    // deadlock.
    lock.unlock();
    std::unique_lock dl(dial->m);
    dial->cv.wait(dl, [&] { return dial->done; });
    if (dial->error) return dial->error;
    return dial->conn;
  }
  auto dial = std::make_shared<Dial>();
  // Entered under the same lock that saw the cache miss, so a second caller for this address finds
  // the dial instead of starting another.
  dials_[address] = dial;
  lock.unlock();

  base::Result<std::shared_ptr<ServerConnection>> opened =
      ServerConnection::open(address, options_, plugins_);
  std::shared_ptr<ServerConnection> conn = opened.valueOr(nullptr);
  Error e = opened.error();
  lock.lock();
  dials_.erase(address);
  // The client may have been closed while the lock was released for dialing, so the flag is read
  // again. Removing the dial and caching the connection under one lock leaves no gap in which
  // another caller would find neither.
  bool closedMeanwhile = !e && closed_;
  if (!e && !closedMeanwhile) cache_[address] = conn;
  lock.unlock();
  if (closedMeanwhile) {
    // Nothing would ever close a connection the closed client does not hold.
    conn->close();
    conn.reset();
    e = refusedError();
  }
  {
    std::lock_guard dl(dial->m);
    dial->done = true;
    dial->error = e;
    dial->conn = conn;
    dial->cv.notify_all();
  }
  if (e) return e;
  return conn;
}

base::Result<std::shared_ptr<ServerConnection>> ServiceClient::cachedConnection(
    const std::string& address) {
  std::lock_guard lock(mutex_);
  if (closed_) return refusedError();
  auto it = cache_.find(address);
  // A dead entry is left in the cache here; getConnection removes it when it next looks up the
  // address.
  if (it == cache_.end() || it->second->isClosing() || it->second->isShutDown()) {
    return Error::disconnected(std::string(kNotConnectedText));
  }
  return it->second;
}

void ServiceClient::dropConnection(const std::string& address,
                                   const std::shared_ptr<ServerConnection>& conn) {
  {
    std::lock_guard lock(mutex_);
    auto it = cache_.find(address);
    // Another caller may already have cached a newer connection for this address, which must stay,
    // so the entry goes only if it is this very connection.
    if (it != cache_.end() && it->second == conn) {
      cache_.erase(it);
      conn->close();
    }
  }
  conn->close();
}

Error ServiceClient::call(const CallContext& context, std::string_view method, const Payload& args,
                          const Payload& reply) {
  {
    std::lock_guard lock(mutex_);
    // Comes before the deadline check, so a closed client reports that even for an expired call.
    // selectServer checks again because the lock is released in between.
    if (closed_) return closedError();
  }
  if (context.expired()) return deadlineError();
  std::string address;
  std::shared_ptr<ServerConnection> conn;
  Error current;
  if (base::Result<std::string> selected = selectServer()) {
    address = std::move(*selected);
    base::Result<std::shared_ptr<ServerConnection>> got = getConnection(address);
    conn = got.valueOr(nullptr);
    current = got.error();
  } else {
    current = selected.error();
  }
  if (current.kind() == Error::Kind::Deadline) return current;

  // With retries = 2 there are up to three rounds, and a failed reconnect uses one up. If no
  // server was selected, address is empty, getConnection keeps failing, and the selection error is
  // returned.
  for (int64_t i = 0; i <= options_.retries; ++i) {
    if (conn) {
      current = conn->call(context, serviceName_, method, args, reply);
      if (!current) return {};
      // A service error is the server's own answer and a passed deadline leaves no time, so
      // neither is retried.
      if (current.kind() == Error::Kind::Service || current.kind() == Error::Kind::Deadline)
        return current;
      dropConnection(address, conn);
      conn.reset();
    }
    // A failure to reconnect is not the call's error: the last attempt's is.
    conn = getConnection(address).valueOr(nullptr);
  }
  return current;
}

Error ServiceClient::start(const CallContext& context, std::string_view method, const Payload& args,
                           const Payload& reply, ServerConnection::Done done, Dialing dialing) {
  if (context.expired()) return deadlineError();
  base::Result<std::string> address = selectServer();
  if (!address) return address.error();
  base::Result<std::shared_ptr<ServerConnection>> conn =
      dialing == Dialing::Never ? cachedConnection(*address) : getConnection(*address);
  if (!conn) return conn.error();
  Error e = (*conn)->start(context, serviceName_, method, args, reply, std::move(done));
  // Covers only errors returned at once; later ones go to done, and the dead connection is
  // replaced at the next getConnection.
  if (e && e.kind() == Error::Kind::Disconnected) dropConnection(*address, *conn);
  return e;
}

Error ServiceClient::close() {
  std::string failures;
  {
    std::lock_guard lock(mutex_);
    // Set under the lock before the cache is emptied, so a dial finishing later sees it and closes
    // its own connection.
    closed_ = true;
    for (auto& [address, conn] : cache_) {
      // A failed close does not stop the rest; the error texts are joined with "; ".
      if (Error e = conn->close()) {
        if (!failures.empty()) failures += "; ";
        failures += e.text();
      }
    }
    cache_.clear();
  }
  // Outside the client's lock: the discovery takes its own, and putting a
  // list into the feed never waits, so nothing here can block.
  if (feed_) {
    discovery_->stopWatching(feed_);
    feed_->close();
  }
  if (failures.empty()) return {};
  return Error::failed(failures);
}

}  // namespace rpc::client
