#include "registry/store/registry_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "store_harness.h"

namespace registry {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace registry::testing;  // NOLINT

const std::string kTake = "PUT " + kPath + "?acquire=s-1&flags=" + kFlags;
const std::string kWrite = "PUT " + kPath + "?flags=" + kFlags;
const std::string kRead = "GET " + kPath + "?wait=15000ms";

void scriptNewSession(Script& s) {
  s.on("GET " + kPath, kMissing);
  s.on("PUT /v1/session/create", {200, R"({"ID":"s-1"})"});
  s.on("PUT /v1/session/renew/s-1", {200, "[]"});
  s.on(kWrite, kTrue);
  // Unscripted watcher reads get an error status, which ends the watcher.
}

TEST(StoreSession, PutWithLifetimeOnANewEntryCreatesTakesAndRenewsASession) {
  Harness h;
  scriptNewSession(h.script);
  h.script.on(kRead, kMissing);
  h.script.on(kTake, kTrue);
  // The watcher sees the entry held, then gone.
  h.script.on("GET " + kPath + "?consistent=", entry("s-1", 10));
  h.script.on("GET " + kPath + "?consistent=&index=10", kMissing);

  ASSERT_TRUE(h.store->put(kKey, "calls=0.00", kWithLifetime).ok());
  h.awaitRequests("consistent=", 2);

  EXPECT_THAT(h.sentByPut(), ElementsAre("GET " + kPath, "PUT /v1/session/create", kRead, kTake,
                                         "PUT /v1/session/renew/s-1", kWrite));
  auto all = h.sent();
  std::erase_if(all, [](const std::string& l) { return l.find("consistent=") == l.npos; });
  EXPECT_THAT(
      all, ElementsAre("GET " + kPath + "?consistent=", "GET " + kPath + "?consistent=&index=10"));

  for (const auto& r : h.stub->requests()) {
    if (r.target == "/v1/session/create") {
      EXPECT_EQ(r.body, "{\"Behavior\":\"delete\",\"LockDelay\":\"1ms\",\"TTL\":\"10s\"}\n");
      EXPECT_EQ(r.header("content-type"), "application/json");
    } else if (r.method == "PUT" && r.target.rfind(kPath, 0) == 0) {
      EXPECT_EQ(r.header("content-type"), "application/octet-stream") << r.target;
      EXPECT_EQ(r.body, r.target.find("acquire") != std::string::npos ? "" : "calls=0.00");
    } else if (r.target.rfind("/v1/session/renew/", 0) == 0) {
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.header("content-type"), "");
    }
  }
}

TEST(StoreSession, PutWithLifetimeRenewsTheSessionThatHoldsTheEntry) {
  Harness h;
  h.script.on("GET " + kPath, entry("s-old", 12));
  // A session that is already gone still counts as renewed.
  h.script.on("PUT /v1/session/renew/s-old", {404, "Session id 's-old' not found"});
  h.script.on(kWrite, kTrue);
  ASSERT_TRUE(h.store->put(kKey, "v", kWithLifetime).ok());
  EXPECT_THAT(h.sent(), ElementsAre("GET " + kPath, "PUT /v1/session/renew/s-old", kWrite));
}

TEST(StoreSession, FiveFailedAttemptsFailThePutWithoutWritingTheValue) {
  struct Case {
    const char* name;
    std::function<void(Script&)> setup;
    std::vector<std::string> attempt;
  } cases[] = {
      {"read fails",
       [](Script& s) {
         s.on("GET " + kPath, {500, "down"});
       },
       {"GET " + kPath}},
      {"renew refused",
       [](Script& s) {
         s.on("GET " + kPath, entry("s-9", 4));
         s.on("PUT /v1/session/renew/s-9", {500, "no"});
       },
       {"GET " + kPath, "PUT /v1/session/renew/s-9"}},
      {"session create refused",
       [](Script& s) {
         s.on("GET " + kPath, kMissing);
         s.on("PUT /v1/session/create", {500, "Invalid Session TTL"});
       },
       {"GET " + kPath, "PUT /v1/session/create"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.setup(h.script);
    EXPECT_EQ(h.store->put(kKey, "v", kWithLifetime).text(), kSessionFailure);
    std::vector<std::string> expected;
    for (int i = 0; i < 5; ++i) expected.insert(expected.end(), c.attempt.begin(), c.attempt.end());
    EXPECT_EQ(h.sent(), expected);
  }
}

TEST(StoreSession, TakingWaitsForAnotherSessionToLetGo) {
  Harness h;
  scriptNewSession(h.script);
  h.script.on(kRead, entry("other", 7));
  // The blocking read returns once the other session has let go.
  h.script.on("GET " + kPath + "?index=7&wait=15000ms", entry("", 8));
  h.script.on(kTake, kTrue);
  ASSERT_TRUE(h.store->put(kKey, "v", kWithLifetime).ok());
  EXPECT_THAT(h.sentByPut(), ElementsAre("GET " + kPath, "PUT /v1/session/create", kRead,
                                         "GET " + kPath + "?index=7&wait=15000ms", kTake,
                                         "PUT /v1/session/renew/s-1", kWrite));
  EXPECT_THAT(h.sleeps, IsEmpty());
}

TEST(StoreSession, RefusedTakeWaitsFiveSecondsAndTriesAgain) {
  Harness h;
  scriptNewSession(h.script);
  h.script.on(kRead, kMissing);
  h.script.on(kTake, {200, "false"});
  h.script.on(kTake, kTrue);
  ASSERT_TRUE(h.store->put(kKey, "v", kWithLifetime).ok());
  EXPECT_THAT(h.sentByPut(), ElementsAre("GET " + kPath, "PUT /v1/session/create", kRead, kTake,
                                         kRead, kRead, kTake, "PUT /v1/session/renew/s-1", kWrite));
  EXPECT_THAT(h.sleeps, ElementsAre(std::chrono::milliseconds(5000)));
}

TEST(StoreSession, EntryWithForeignFlagsIsNotTakenButStillWritten) {
  Harness h;
  scriptNewSession(h.script);
  h.script.on(kRead, entry("", 9, 0));
  ASSERT_TRUE(h.store->put(kKey, "v", kWithLifetime).ok());
  EXPECT_THAT(h.sent(), ElementsAre("GET " + kPath, "PUT /v1/session/create", kRead,
                                    "PUT /v1/session/renew/s-1", kWrite));
}

TEST(StoreSession, ClosingTheStoreAbandonsAWatcherBlockedInARead) {
  std::mutex m;
  std::condition_variable cv;
  bool released = false, timedOut = false;
  Harness h;
  scriptNewSession(h.script);
  h.script.on(kRead, kMissing);
  h.script.on(kTake, kTrue);
  h.script.on("GET " + kPath + "?consistent=", entry("s-1", 10));
  h.script.beforeAnswer([&](const StubRequest& r) {
    if (r.target.find("consistent=&index=10") == std::string::npos) return;
    std::unique_lock lock(m);
    // A registry holds such a read for minutes; ten seconds stand in here.
    timedOut = !cv.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
  });
  ASSERT_TRUE(h.store->put(kKey, "v", kWithLifetime).ok());
  h.awaitRequests("consistent=&index=10", 1);
  h.store.reset();
  {
    std::lock_guard lock(m);
    EXPECT_FALSE(timedOut) << "the store waited for the registry's answer";
    released = true;
  }
  cv.notify_all();
}

}  // namespace
}  // namespace registry
