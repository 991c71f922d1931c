#include "registry/discovery/registry_discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <numeric>
#include <optional>

#include "dev_registry.h"
#include "registry/discovery/service_directory.h"
#include "rpc/client/service_client.h"

namespace rpc::client {
namespace {

using namespace testing;
using registry::kFirstRewatchPause;
using registry::kMaxRewatchPause;
using registry::RegistryDiscovery;
using registry::RewatchPause;
using registry::servicePathOf;

struct RegistryDiscoveryTest : ::testing::Test {
  void SetUp() override {
    auto made = registry::RegistryStore::create({registry.address()}, {});
    ASSERT_TRUE(made.ok()) << made.error().text();
    store = std::move(*made);
  }
  void put(const std::string& key, const std::string& value) {
    ASSERT_FALSE(store->put(key, value, {}));
  }
  std::shared_ptr<RegistryDiscovery> discover(const std::string& service) {
    auto d = RegistryDiscovery::create("korvalen", service, {registry.address()});
    EXPECT_TRUE(d.ok()) << d.error().text();
    return d.valueOr(nullptr);
  }
  // Polls until `client` selects exactly `want`.
  static bool eventually(const ServiceClient& client, const std::vector<std::string>& want) {
    for (int i = 0; i < 500; ++i) {
      if (client.selectable() == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  DevRegistry registry;
  std::unique_ptr<registry::RegistryStore> store;
};

TEST(ServicePath, TrimsOneLeadingAndOneTrailingSlash) {
  EXPECT_EQ(servicePathOf("korvalen", "userservices"), "korvalen/userservices");
  EXPECT_EQ(servicePathOf("/korvalen", "userservices/"), "korvalen/userservices");
  EXPECT_EQ(servicePathOf("//korvalen", "a//"), "/korvalen/a/");
}

TEST_F(RegistryDiscoveryTest, ListsOnlyInstancesOfThisService) {
  put("korvalen/user", "");
  put("korvalen/user/tcp@127.0.0.1:6001", "state=active&group=");
  put("korvalen/users/tcp@127.0.0.1:6002", "");
  auto d = discover("user");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->listServers(), (ServerList{{"tcp@127.0.0.1:6001", "state=active&group="}}));
}

TEST_F(RegistryDiscoveryTest, EmptyDirectoryIsAnEmptyList) {
  auto d = discover("nobody");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->listServers().empty());
}

TEST_F(RegistryDiscoveryTest, UnreachableRegistryFailsCreation) {
  EXPECT_FALSE(RegistryDiscovery::create("korvalen", "x", {"127.0.0.1:1"}).ok());
  EXPECT_EQ(RegistryDiscovery::create("korvalen", "x", {"a:1", "b:1"}).error().text(),
            "consul does not support multiple endpoints");
}

TEST_F(RegistryDiscoveryTest, AddedAndRemovedInstancesReachWatchingClients) {
  put("korvalen/svc/tcp@127.0.0.1:6001", "");
  auto d = discover("svc");
  ASSERT_TRUE(d);
  auto a = ServiceClient::create("svc", d, {});
  auto b = ServiceClient::create("svc", d, {});
  put("korvalen/svc/tcp@127.0.0.1:6002", "");
  const std::vector<std::string> both = {"tcp@127.0.0.1:6001", "tcp@127.0.0.1:6002"};
  EXPECT_TRUE(eventually(*a, both));
  EXPECT_TRUE(eventually(*b, both));

  ASSERT_FALSE(store->remove("korvalen/svc/tcp@127.0.0.1:6001"));
  ASSERT_FALSE(store->remove("korvalen/svc/tcp@127.0.0.1:6002"));
  EXPECT_TRUE(eventually(*a, {}));
  EXPECT_TRUE(eventually(*b, {}));
  EXPECT_TRUE(d->listServers().empty());
  a->close();
  b->close();
}

// Closing does not wait out the change stream's blocking read, nor leave it
// running: once the discovery is gone, so is its store (which the stream
// uses to its end).
TEST_F(RegistryDiscoveryTest, DestroyedDiscoveryLeavesNoStreamBehind) {
  auto storeAlive = std::make_shared<int>(0);
  registry::StoreOptions options;
  options.warn = [storeAlive](std::string_view) {};
  auto made =
      RegistryDiscovery::create("korvalen", "quiet", {registry.address()}, std::move(options));
  ASSERT_TRUE(made.ok()) << made.error().text();
  std::shared_ptr<RegistryDiscovery> d = std::move(*made);
  // A change shows the stream is reading; the next read blocks for long.
  auto feed = d->watchServers();
  put("korvalen/quiet/tcp@127.0.0.1:6001", "");
  for (int i = 0; i < 500 && d->listServers().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(d->listServers().size(), 1u);
  d->stopWatching(feed);
  d.reset();
  EXPECT_EQ(storeAlive.use_count(), 1);
}

// Records the pauses asked for instead of waiting them out, so that
// minutes of back-off pass in a few milliseconds.
// The discovery's watch thread may outlive the test body (a closing client
// hands its discovery to a thread of its own), so the hook shares ownership
// of what it records instead of pointing at the test's stack.
class PauseLog {
 public:
  RewatchPause hook() {
    return [state = state_](std::chrono::milliseconds p) {
      {
        std::lock_guard lock(state->mutex);
        state->pauses.push_back(p);
      }
      state->changed.notify_all();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
  }
  // Waits (at most 20 s) until the pauses add up to `total`.
  bool waitForTotal(std::chrono::milliseconds total) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, std::chrono::seconds(20), [&] {
      return std::accumulate(state_->pauses.begin(), state_->pauses.end(),
                             std::chrono::milliseconds(0)) >= total;
    });
  }
  // Waits (at most 20 s) until `count` more pauses than `seen` were asked for.
  bool waitForMore(size_t seen, size_t count) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, std::chrono::seconds(20),
                                    [&] { return state_->pauses.size() >= seen + count; });
  }
  std::vector<std::chrono::milliseconds> pauses() {
    std::lock_guard lock(state_->mutex);
    return state_->pauses;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::chrono::milliseconds> pauses;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST(RegistryDiscoveryRewatch, RefusingRegistryIsDialledAFewTimesAMinute) {
  using std::chrono::milliseconds;
  PauseLog log;
  std::shared_ptr<RegistryDiscovery> d;
  {
    DevRegistry registry;
    auto made = RegistryDiscovery::create("korvalen", "svc", {registry.address()}, {}, log.hook());
    ASSERT_TRUE(made.ok()) << made.error().text();
    d = std::move(*made);
  }  // from here on the port refuses connections
  ASSERT_TRUE(log.waitForTotal(std::chrono::minutes(1)));
  d.reset();

  // One failed stream per pause: count the streams opened in the first minute.
  std::vector<milliseconds> pauses = log.pauses();
  int attempts = 0;
  milliseconds elapsed{0};
  for (milliseconds p : pauses) {
    if (elapsed >= std::chrono::minutes(1)) break;
    ++attempts;
    elapsed += p;
  }
  EXPECT_LE(attempts, 20);
  ASSERT_GE(pauses.size(), 8u);
  EXPECT_THAT(std::vector<milliseconds>(pauses.begin(), pauses.begin() + 8),
              ::testing::ElementsAre(milliseconds(100), milliseconds(200), milliseconds(400),
                                     milliseconds(800), milliseconds(1600), milliseconds(3200),
                                     kMaxRewatchPause, kMaxRewatchPause));
}

TEST(RegistryDiscoveryRewatch, RestartedRegistryDeliversItsListAndResetsTheBackOff) {
  PauseLog log;
  std::optional<DevRegistry> registry(std::in_place);
  const uint16_t port = registry->port();
  auto put = [&](const std::string& key) {
    auto store = registry::RegistryStore::create({registry->address()}, {});
    ASSERT_TRUE(store.ok()) << store.error().text();
    ASSERT_FALSE((*store)->put(key, "", {}));
  };
  put("korvalen/svc/tcp@127.0.0.1:6001");
  auto made = RegistryDiscovery::create("korvalen", "svc", {registry->address()}, {}, log.hook());
  ASSERT_TRUE(made.ok()) << made.error().text();
  std::shared_ptr<RegistryDiscovery> d = std::move(*made);
  auto client = ServiceClient::create("svc", d, {});

  registry.reset();
  ASSERT_TRUE(log.waitForMore(0, 4));  // the back-off has grown meanwhile
  registry.emplace(port);              // back, and empty
  put("korvalen/svc/tcp@127.0.0.1:6002");
  EXPECT_TRUE(RegistryDiscoveryTest::eventually(*client, {"tcp@127.0.0.1:6002"}));
  EXPECT_EQ(d->listServers(), (ServerList{{"tcp@127.0.0.1:6002", ""}}));

  size_t seen = log.pauses().size();
  registry.reset();
  ASSERT_TRUE(log.waitForMore(seen, 1));
  EXPECT_EQ(log.pauses()[seen], kFirstRewatchPause);
  client->close();
}

// One directory serves every service: each view lists its own servers,
// clients follow changes of their service only, a service registered after
// the last change is found at once, and nothing is kept for a service whose
// clients are gone.
TEST_F(RegistryDiscoveryTest, DirectoryServesEveryServiceWithOneWatch) {
  put("korvalen/a", "");
  put("korvalen/a/tcp@127.0.0.1:6001", "state=active");
  put("korvalen/ab/tcp@127.0.0.1:6002", "");
  registry::DirectoryOptions options;
  options.blockingWait = std::chrono::milliseconds(500);  // a quick close
  auto made = registry::ServiceDirectory::create("korvalen", {registry.address()}, options);
  ASSERT_TRUE(made.ok()) << made.error().text();
  std::shared_ptr<registry::ServiceDirectory> dir = std::move(*made);
  EXPECT_EQ(dir->list("a"), (ServerList{{"tcp@127.0.0.1:6001", "state=active"}}));
  EXPECT_EQ(dir->list("ab"), (ServerList{{"tcp@127.0.0.1:6002", ""}}));
  EXPECT_EQ(dir->list("none"), ServerList{});

  auto a = ServiceClient::create("a", dir->service("a"), {});
  auto ab = ServiceClient::create("ab", dir->service("ab"), {});
  put("korvalen/a/tcp@127.0.0.1:6003", "");
  EXPECT_TRUE(eventually(*a, {"tcp@127.0.0.1:6001", "tcp@127.0.0.1:6003"}));
  EXPECT_EQ(ab->selectable(), std::vector<std::string>{"tcp@127.0.0.1:6002"});

  // Registered a moment ago: read directly when the client is built.
  put("korvalen/late/tcp@127.0.0.1:6004", "");
  auto late = ServiceClient::create("late", dir->service("late"), {});
  EXPECT_EQ(late->selectable(), std::vector<std::string>{"tcp@127.0.0.1:6004"});
  ASSERT_FALSE(store->remove("korvalen/late/tcp@127.0.0.1:6004"));
  EXPECT_TRUE(eventually(*late, {}));

  EXPECT_EQ(dir->feedCount(), 3u);
  for (auto* client : {&a, &ab, &late}) (*client)->close();
  EXPECT_EQ(dir->feedCount(), 0u);
}

}  // namespace
}  // namespace rpc::client
