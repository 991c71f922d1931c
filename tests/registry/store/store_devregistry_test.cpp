// The store against the development registry, run in-process on a manual
// clock so that session lifetimes pass without sleeping.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <thread>

#include "agent.h"
#include "http_server.h"
#include "registry/store/registry_store.h"
#include "router.h"
#include "store.h"

namespace registry {
namespace {

using namespace std::chrono_literals;

class SharedManualClock final : public devreg::Clock {
 public:
  devreg::TimePoint now() const override { return devreg::TimePoint{} + 1h + offset_.load(); }
  void advance(std::chrono::nanoseconds d) { offset_.store(offset_.load() + d); }

 private:
  std::atomic<std::chrono::nanoseconds> offset_{0ns};
};

class DevRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server.listen("127.0.0.1", 0));
    ioThread = std::thread([this] { io.run(); });
    makeStore("127.0.0.1:" + std::to_string(server.port()), store);
  }
  void TearDown() override {
    store.reset();
    onRegistry([this] { server.stop(); });
    io.stop();
    ioThread.join();
  }

  static void makeStore(const std::string& address, std::unique_ptr<RegistryStore>& out) {
    StoreOptions options;
    options.env = [](const char*) { return std::string(); };
    auto made = RegistryStore::create({address}, options);
    ASSERT_TRUE(made.ok()) << made.error().text();
    out = std::move(*made);
  }

  // Runs fn on the registry's thread and waits for it: changes made there
  // answer waiting readers, which only that thread may do.
  template <class Fn>
  auto onRegistry(Fn fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    boost::asio::post(io, [&task] { task(); });
    return result.get();
  }

  // Lets the registry's clock run on and expire what lapsed.
  void pass(std::chrono::seconds d) {
    clock.advance(d);
    onRegistry([this] { registry.tick(); });
  }

  bool present(const std::string& key) {
    base::Result<bool> yes = store->exists(key);
    EXPECT_TRUE(yes.ok());
    return yes.valueOr(false);
  }

  SharedManualClock clock;
  devreg::Store registry{clock};
  devreg::Agent agent{clock, registry.nodeName(), devreg::Router::kDatacenter};
  devreg::Router router{registry, agent};
  boost::asio::io_context io{1};
  // Keeps run() going until stop().
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  devreg::HttpServer server{io, router, false};
  std::thread ioThread;
  std::unique_ptr<RegistryStore> store;
};

const std::string kKey = "korvalen/notification/tcp@198.51.100.7:6123";
const WriteOptions kLifetime{20s};

TEST_F(DevRegistry, PutsWithLifetimeKeepTheEntryAliveAndItGoesWithoutThem) {
  ASSERT_TRUE(store->put(kKey, "calls=0.00", kLifetime).ok());
  auto sessions = registry.listSessions().sessions;
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].ttl, "10s");
  EXPECT_EQ(sessions[0].behavior, devreg::SessionBehavior::Delete);
  EXPECT_EQ(registry.get(kKey).entries.at(0).session, sessions[0].id);
  EXPECT_EQ(registry.get(kKey).entries.at(0).flags, kLockFlags);

  // The registry drops a session 20 s after its last renewal.
  pass(15s);
  ASSERT_TRUE(store->put(kKey, "calls=0.10", kLifetime).ok());
  pass(15s);
  base::Result<StoreEntry> e = store->get(kKey);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->value, "calls=0.10");
  EXPECT_EQ(registry.listSessions().sessions.size(), 1u);  // the same session, renewed

  pass(10s);
  EXPECT_FALSE(present(kKey));
}

TEST_F(DevRegistry, PutWithLifetimeWaitsWhileAnotherSessionHoldsTheEntry) {
  devreg::SessionRequest foreign;
  foreign.behavior = "release";
  foreign.ttl = "30s";
  auto other = onRegistry([&] { return registry.createSession(foreign); });
  ASSERT_TRUE(other.ok());
  const std::string otherId = other.value();
  // As soon as the put has created its session, another holder takes the
  // entry: the put then finds it held when it comes to take it.
  registry.watch({devreg::WatchTopic::Sessions, ""}, devreg::TimePoint::max(), [&](bool) {
    registry.put({devreg::KvOp::Acquire, kKey, "theirs", kLockFlags, 0, otherId});
  });

  std::atomic<bool> done{false};
  auto put = std::async(std::launch::async, [&] {
    base::Error err = store->put(kKey, "ours", kLifetime);
    done = true;
    return err;
  });
  for (int i = 0; i < 500 && registry.get(kKey).entries.empty(); ++i)
    std::this_thread::sleep_for(2ms);
  ASSERT_EQ(registry.get(kKey).entries.at(0).session, otherId);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(done) << "the put did not wait for the holder";

  onRegistry([&] {
    return registry.put({devreg::KvOp::Release, kKey, "theirs", kLockFlags, 0, otherId}).ok();
  });
  ASSERT_TRUE(put.get().ok());
  auto entry = registry.get(kKey).entries.at(0);
  EXPECT_EQ(entry.value, "ours");
  EXPECT_NE(entry.session, otherId);
  EXPECT_FALSE(entry.session.empty());
}

TEST_F(DevRegistry, UnreachableRegistryFailsThePutAfterItsAttempts) {
  std::string address = "127.0.0.1:" + std::to_string(server.port());
  onRegistry([this] { server.stop(); });
  std::unique_ptr<RegistryStore> lost;
  makeStore(address, lost);
  EXPECT_EQ(lost->put(kKey, "v", kLifetime).text(), kSessionFailure);
  EXPECT_FALSE(lost->exists(kKey).ok());
}

TEST_F(DevRegistry, ReleasingTheSessionsDeletesWhatTheyHeld) {
  const std::string other = "korvalen/other/tcp@198.51.100.8:6200";
  ASSERT_TRUE(store->put(kKey, "calls=0.00", kLifetime).ok());
  std::unique_ptr<RegistryStore> peer;
  makeStore("127.0.0.1:" + std::to_string(server.port()), peer);
  ASSERT_TRUE(peer->put(other, "", kLifetime).ok());
  ASSERT_EQ(registry.listSessions().sessions.size(), 2u);

  ASSERT_TRUE(store->releaseSessions().ok());
  EXPECT_FALSE(present(kKey));
  EXPECT_TRUE(present(other));  // another store's session is left alone
  EXPECT_EQ(registry.listSessions().sessions.size(), 1u);
  // Nothing left to release; a later put (after the lock delay) starts a
  // new session.
  EXPECT_TRUE(store->releaseSessions().ok());
  pass(1s);
  ASSERT_TRUE(store->put(kKey, "calls=0.00", kLifetime).ok());
  EXPECT_TRUE(present(kKey));
}

}  // namespace
}  // namespace registry
