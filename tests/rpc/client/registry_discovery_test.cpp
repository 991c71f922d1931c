/*
 * Follows service instances from registry keys to the servers a client may select. The fixture
 * writes and removes keys through a store of its own, while the discovery under test reads the
 * same registry separately. Changes arrive some time after the write, so the client tests poll
 * instead of checking once. An Error converts to true on failure, which is why success is asserted
 * with ASSERT_FALSE.
 */
#include "rpc/client/registry_discovery.h"

#include <gtest/gtest.h>

#include "dev_registry.h"
#include "rpc/client/service_client.h"

namespace rpc::client {
namespace {

using namespace testing;

struct RegistryDiscoveryTest : ::testing::Test {
  void SetUp() override {
    // The member named registry does not hide the namespace here, because a name before :: is
    // looked up among namespaces and types only.
    ASSERT_FALSE(registry::RegistryStore::create({registry.address()}, {}, store));
  }
  void put(const std::string& key, const std::string& value) {
    ASSERT_FALSE(store->put(key, value, {}));
  }
  std::shared_ptr<RegistryDiscovery> discover(const std::string& service) {
    std::shared_ptr<RegistryDiscovery> d;
    Error e = RegistryDiscovery::create("korvalen", service, {registry.address()}, d);
    // A function returning a value cannot use ASSERT, so callers test the returned pointer before
    // using it.
    EXPECT_FALSE(e) << e.text();
    return d;
  }
  // Polls until `client` selects exactly `want`.
  static bool eventually(const ServiceClient& client, const std::vector<std::string>& want) {
    // 500 rounds of 10 ms give a change about five seconds to arrive.
    for (int i = 0; i < 500; ++i) {
      if (client.selectable() == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Declared before the store, so the store is destroyed first, while the registry still exists.
  DevRegistry registry;
  std::unique_ptr<registry::RegistryStore> store;
};

TEST(ServicePath, TrimsOneLeadingAndOneTrailingSlash) {
  EXPECT_EQ(servicePathOf("korvalen", "userservices"), "korvalen/userservices");
  EXPECT_EQ(servicePathOf("/korvalen", "userservices/"), "korvalen/userservices");
  // One slash goes from the front of the base and one from the end of the service; the second of
  // each pair stays.
  EXPECT_EQ(servicePathOf("//korvalen", "a//"), "/korvalen/a/");
}

TEST_F(RegistryDiscoveryTest, ListsOnlyInstancesOfThisService) {
  // Neither the directory's own key nor "users", which merely shares the prefix "korvalen/user",
  // may appear in the list.
  put("korvalen/user", "");
  put("korvalen/user/tcp@127.0.0.1:6001", "state=active&group=");
  put("korvalen/users/tcp@127.0.0.1:6002", "");
  auto d = discover("user");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->ListServers(), (ServerList{{"tcp@127.0.0.1:6001", "state=active&group="}}));
}

TEST_F(RegistryDiscoveryTest, EmptyDirectoryIsAnEmptyList) {
  auto d = discover("nobody");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->ListServers().empty());
}

TEST_F(RegistryDiscoveryTest, UnreachableRegistryFailsCreation) {
  std::shared_ptr<RegistryDiscovery> d;
  Error e = RegistryDiscovery::create("korvalen", "x", {"127.0.0.1:1"}, d);
  EXPECT_TRUE(e);
  // A failed creation leaves the caller's pointer null.
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(RegistryDiscovery::create("korvalen", "x", {"a:1", "b:1"}, d).text(),
            "consul does not support multiple endpoints");
}

TEST_F(RegistryDiscoveryTest, AddedAndRemovedInstancesReachWatchingClients) {
  put("korvalen/svc/tcp@127.0.0.1:6001", "");
  auto d = discover("svc");
  ASSERT_TRUE(d);
  auto a = ServiceClient::create("svc", FailMode::Failtry, SelectMode::RandomSelect, d, {});
  auto b = ServiceClient::create("svc", FailMode::Failtry, SelectMode::RandomSelect, d, {});
  // Written after both clients exist, so it can reach them only as a change passed on by the
  // discovery they share.
  put("korvalen/svc/tcp@127.0.0.1:6002", "");
  const std::vector<std::string> both = {"tcp@127.0.0.1:6001", "tcp@127.0.0.1:6002"};
  EXPECT_TRUE(eventually(*a, both));
  EXPECT_TRUE(eventually(*b, both));

  ASSERT_FALSE(store->remove("korvalen/svc/tcp@127.0.0.1:6001"));
  ASSERT_FALSE(store->remove("korvalen/svc/tcp@127.0.0.1:6002"));
  // The last removal must be passed on as an empty list, not skipped, or the clients would go on
  // selecting a server that is gone.
  EXPECT_TRUE(eventually(*a, {}));
  EXPECT_TRUE(eventually(*b, {}));
  EXPECT_TRUE(d->ListServers().empty());
  a->close();
  b->close();
}

}  // namespace
}  // namespace rpc::client
