#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "registry/store/registry_store.h"
#include "store_harness.h"

namespace registry {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace registry::testing;  // NOLINT

const std::string kGet = "GET " + kPath + "?consistent=";

std::vector<std::string> keysOf(const std::vector<StoreEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.key + "@" + std::to_string(e.index));
  return out;
}

TEST(StoreOps, GetReadsTheFirstEntryWithTheAnswersIndex) {
  Harness h;
  h.script.on(kGet, {200,
                     "[" + kvJson(kKey, "calls=0.35", kLockFlags, "", 11) + "]",
                     {{"X-Consul-Index", "42"}}});
  base::Result<StoreEntry> e = h.store->get(kKey);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->key, kKey);
  EXPECT_EQ(e->value, "calls=0.35");
  EXPECT_EQ(e->index, 42u);
  base::Result<bool> present = h.store->exists(kKey);
  ASSERT_TRUE(present.ok());
  EXPECT_TRUE(*present);
}

TEST(StoreOps, MissingKeyAndUnexpectedStatus) {
  Harness h;
  h.script.on(kGet, kMissing);
  h.script.on("GET /v1/kv/broken?consistent=", {500, "  rpc error: no leader \n"});
  EXPECT_EQ(h.store->get(kKey).error(), base::Error::notFound(kKeyNotFound));
  base::Result<bool> present = h.store->exists(kKey);
  ASSERT_TRUE(present.ok());
  EXPECT_FALSE(*present);
  EXPECT_EQ(h.store->get("broken").error().text(),
            "Unexpected response code: 500 (rpc error: no leader)");
  EXPECT_EQ(h.store->exists("broken").error().text(),
            "Unexpected response code: 500 (rpc error: no leader)");
}

TEST(StoreOps, DeleteReadsFirstAndStopsOnAMissingKey) {
  Harness h;
  h.script.on(kGet, {200, "[" + kvJson(kKey, "x") + "]"});
  h.script.on("DELETE " + kPath, kTrue);
  h.script.on("GET /v1/kv/gone?consistent=", kMissing);
  EXPECT_TRUE(h.store->remove(kKey).ok());
  EXPECT_EQ(h.store->remove("gone"), base::Error::notFound(kKeyNotFound));
  EXPECT_THAT(h.sent(), ElementsAre(kGet, "DELETE " + kPath, "GET /v1/kv/gone?consistent="));
}

TEST(StoreOps, PutWithoutLifetimeSendsFlagsAndRawBytes) {
  Harness h;
  h.script.on("PUT /v1/kv/korvalen?flags=" + kFlags, kTrue);
  std::string bytes("a\0b&c", 5);
  ASSERT_TRUE(h.store->put("korvalen", bytes, WriteOptions{}).ok());
  auto reqs = h.stub->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, bytes);
  EXPECT_EQ(reqs[0].header("content-type"), "application/octet-stream");
  EXPECT_EQ(reqs[0].header("x-consul-token"), "");
  EXPECT_EQ(reqs[0].header("authorization"), "");
}

TEST(StoreOps, DotSegmentsOfAKeyStayInThePath) {
  Harness h;
  const std::string key = "korvalen/../../agent/service/register";
  h.script.on("PUT /v1/kv/" + key + "?flags=" + kFlags, kTrue);
  EXPECT_TRUE(h.store->put(key, "{}", {}).ok());
  EXPECT_THAT(h.sent(), ElementsAre("PUT /v1/kv/" + key + "?flags=" + kFlags));
}

TEST(StoreOps, WritesOfAKeyWithALeadingSlashAreRefusedUnsent) {
  Harness h;
  const std::string refusal = "Invalid key. Key must not begin with a '/': /korvalen";
  EXPECT_EQ(h.store->put("/korvalen", "v", {}).text(), refusal);
  EXPECT_EQ(h.store->put("/korvalen", "v", kWithLifetime).text(), refusal);
  EXPECT_EQ(h.store->remove("/korvalen").text(), refusal);
  EXPECT_THAT(h.sent(), IsEmpty());
}

TEST(StoreOps, ListingsLeaveOutThePrefixEntry) {
  Harness h;
  const std::string body = "[" + kvJson("korvalen/notification", "notification", 0, "", 4) + "," +
                           kvJson(kKey, "", kLockFlags, "s", 9) + "]";
  h.script.on("GET /v1/kv/korvalen/notification?recurse=", {200, body});
  h.script.on("GET /v1/kv/korvalen/notification?index=5&recurse=&wait=15000ms",
              {200, body, {{"X-Consul-Index", "9"}}});
  base::Result<std::vector<StoreEntry>> entries = h.store->list("korvalen/notification");
  ASSERT_TRUE(entries.ok());
  EXPECT_THAT(keysOf(*entries), ElementsAre(kKey + "@9"));
  base::Result<Listing> watched = h.store->watchList("korvalen/notification", 5, kBlockingWait);
  ASSERT_TRUE(watched.ok());
  EXPECT_THAT(keysOf(watched->entries), ElementsAre(kKey + "@9"));
  EXPECT_EQ(watched->index, 9u);
}

TEST(StoreOps, AnEmptyPrefixIsAnErrorForTheListingAndEmptyForItsBlockingForm) {
  Harness h;
  h.script.on("GET /v1/kv/korvalen/none?recurse=", kMissing);
  // Index 0 is left out of the blocking query.
  h.script.on("GET /v1/kv/korvalen/none?recurse=&wait=15000ms", kMissing);
  EXPECT_EQ(h.store->list("korvalen/none").error(), base::Error::notFound(kKeyNotFound));
  base::Result<Listing> watched = h.store->watchList("korvalen/none", 0, kBlockingWait);
  ASSERT_TRUE(watched.ok());
  EXPECT_THAT(watched->entries, IsEmpty());
  EXPECT_EQ(watched->index, 3u);
}

TEST(StoreOps, CreationChecksTheAddressList) {
  EXPECT_EQ(RegistryStore::create({"127.0.0.1:1", "127.0.0.1:2"}, {}).error().text(),
            "consul does not support multiple endpoints");
  EXPECT_FALSE(RegistryStore::create({}, {}).ok());
  EXPECT_EQ(RegistryStore::create({"gopher://127.0.0.1:1"}, {}).error().text(),
            "Unknown protocol scheme: gopher");
}

TEST(StoreSecrets, SentOnEveryRequestAndNeverInAnErrorText) {
  Harness h({{"CONSUL_HTTP_TOKEN", "tok-secret-1"},
             {"CONSUL_HTTP_AUTH", "ops:pw-secret-2"},
             {"CONSUL_NAMESPACE", "team a"}});
  // A registry that echoes what it was sent.
  h.script.on("GET " + kPath + "?consistent=&ns=team+a",
              {403, "token tok-secret-1 / password pw-secret-2 refused"});
  base::Error err = h.store->get(kKey).error();
  EXPECT_THAT(err.text(), HasSubstr("Unexpected response code: 403 (token "));
  EXPECT_THAT(err.text(), Not(HasSubstr("tok-secret-1")));
  EXPECT_THAT(err.text(), Not(HasSubstr("pw-secret-2")));
  auto reqs = h.stub->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("x-consul-token"), "tok-secret-1");
  EXPECT_EQ(reqs[0].header("authorization"), "Basic b3BzOnB3LXNlY3JldC0y");  // ops:pw-secret-2
}

TEST(StoreUnreachable, RequestsFailWithTheTransportErrorAndPutsWithLifetimeGiveUp) {
  std::string address;
  {
    Harness h;  // a port that was just free and is closed again
    address = h.stub->address();
  }
  StoreOptions options;
  options.env = [](const char* name) {
    return std::string(name) == "CONSUL_HTTP_TOKEN" ? "tok-secret-3" : "";
  };
  auto made = RegistryStore::create({address}, options);
  ASSERT_TRUE(made.ok()) << made.error().text();
  std::unique_ptr<RegistryStore> store = std::move(*made);
  base::Error err = store->get("a b").error();
  EXPECT_THAT(err.text(), HasSubstr("Get \"http://" + address + "/v1/kv/a%20b?consistent=\": "));
  EXPECT_EQ(err.kind(), base::Error::Kind::Disconnected);
  EXPECT_THAT(err.text(), Not(HasSubstr("tok-secret-3")));
  EXPECT_EQ(store->put("k", "v", kWithLifetime).text(), kSessionFailure);
}

}  // namespace
}  // namespace registry
