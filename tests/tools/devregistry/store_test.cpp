/*
 * Checks the key-value and session store directly, without HTTP or threads. Most tests write
 * through the fixture's helpers and then compare the change index, because blocking reads depend
 * on it moving with real changes and staying put otherwise. Sessions tie the rest together: they
 * hold locks on keys, and when one is destroyed, lapses or loses a check, its keys are released or
 * deleted. Time-based effects need two steps, advancing the manual clock and then, for TTLs,
 * calling tick().
 */
#include "store.h"

#include <gtest/gtest.h>

#include <functional>

#include "manual_clock.h"

namespace devreg {
namespace {

using namespace std::chrono_literals;

class StoreTest : public ::testing::Test {
 protected:
  bool put(const std::string& key, const std::string& value, uint64_t flags = 0) {
    return store.put(KvWrite{KvOp::Set, key, value, flags, 0, ""}).value();
  }
  // Returns the whole Outcome, since an acquire can fail in two ways: false when the lock is not
  // available, an error when the session does not exist.
  Outcome<bool> acquire(const std::string& key, const std::string& session,
                        const std::string& value = "") {
    return store.put(KvWrite{KvOp::Acquire, key, value, 0, 0, session});
  }
  bool release(const std::string& key, const std::string& session) {
    return store.put(KvWrite{KvOp::Release, key, "", 0, 0, session}).value();
  }
  // The lock delay defaults to zero so that tests can take a lock again at once after a session
  // ends.
  std::string session(int64_t lockDelayNs = 0, const std::string& ttl = "",
                      const std::string& behavior = "release") {
    SessionRequest req;
    req.lockDelayNs = lockDelayNs;
    req.ttl = ttl;
    req.behavior = behavior;
    auto id = store.createSession(req);
    EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().text);
    // A refused session has already been recorded as a failure; the empty id lets the test
    // continue.
    return id.ok() ? id.value() : "";
  }
  KvEntry entry(const std::string& key) {
    auto r = store.get(key);
    EXPECT_EQ(r.entries.size(), 1u) << key;
    // A missing key gives a blank entry after the failed expectation, so callers can read its
    // fields without a check of their own.
    return r.entries.empty() ? KvEntry{} : r.entries.front();
  }

  testing::ManualClock clock;
  Store store{clock};
};

TEST_F(StoreTest, IndexMovesOnEveryRealChangeOnly) {
  const uint64_t start = store.index();
  EXPECT_GT(start, 1u);
  put("a", "1");
  const uint64_t afterCreate = store.index();
  EXPECT_GT(afterCreate, start);
  EXPECT_EQ(entry("a").createIndex, afterCreate);

  // Same value and flags: nothing moves.
  put("a", "1");
  EXPECT_EQ(store.index(), afterCreate);
  EXPECT_EQ(entry("a").modifyIndex, afterCreate);

  // A flags change alone is a change; an absent flags resets them.
  put("a", "1", 7);
  EXPECT_GT(store.index(), afterCreate);
  EXPECT_EQ(entry("a").flags, 7u);
  EXPECT_EQ(entry("a").createIndex, afterCreate);

  uint64_t before = store.index();
  // Removing a key that does not exist succeeds but is no change, so the index stays.
  EXPECT_TRUE(store.remove("missing"));
  EXPECT_EQ(store.index(), before);
  EXPECT_TRUE(store.remove("a"));
  EXPECT_GT(store.index(), before);

  before = store.index();
  const std::string id = session();
  EXPECT_GT(store.index(), before);
  before = store.index();
  // A renewal extends the session's life without moving the index, so it does not look like a
  // change to readers.
  store.renewSession(id);
  EXPECT_EQ(store.index(), before);
  store.destroySession(id);
  EXPECT_GT(store.index(), before);
}

TEST_F(StoreTest, ReadIndexesFollowTableAndTombstones) {
  put("app/x", "1");
  const uint64_t xIndex = store.index();
  put("app/y", "2");
  put("other", "3");
  // An existing key reports its own last change, although later writes have moved the store on.
  EXPECT_EQ(store.get("app/x").index, xIndex);
  EXPECT_EQ(store.get("nothing").index, store.index());  // absent: the table index

  store.remove("app/y");
  const uint64_t deleteIndex = store.index();
  // Moves the store's index past the deletion. Otherwise the listing below could pass by returning
  // the latest index instead of the deletion's.
  put("other", "4");
  // The deleted key still counts for its prefix, so watchers of app/ see it.
  auto listing = store.list("app/");
  ASSERT_EQ(listing.entries.size(), 1u);
  EXPECT_EQ(listing.index, deleteIndex);
  // The empty prefix covers all keys, and the newest change was to other. A prefix that matches
  // nothing, as on the next line, falls back to the latest index.
  EXPECT_EQ(store.list("").index, store.index());
  EXPECT_EQ(store.list("zzz").index, store.index());
}

TEST_F(StoreTest, ListingIsBytewiseOrderedPrefixMatch) {
  // The byte 0xff has to compare as unsigned and come last. As a signed char it would be -1 and
  // sort ahead of the slash.
  for (const char* k : {"ab", "a/b", "a", "a/", "b", "a\xff"}) put(k, "v");
  std::vector<std::string> keys;
  for (const auto& e : store.list("a").entries) keys.push_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "a/", "a/b", "ab", "a\xff"}));
}

TEST_F(StoreTest, CheckAndSet) {
  put("k", "v");
  const uint64_t current = entry("k").modifyIndex;
  // The rows run in order against one store. Creating new moves the store's index on, yet
  // cas=current still succeeds for k in the last row, because the comparison is with the key's own
  // modifyIndex.
  struct Case {
    const char* key;
    uint64_t cas;
    bool ok;
  } cases[] = {
      {"k", 0, false},            // cas=0: only when absent
      {"new", 0, true},           //
      {"k", current + 1, false},  // stale or wrong index
      {"absent", 5, false},       //
      {"k", current, true},       //
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store.put(KvWrite{KvOp::Cas, c.key, "x", 0, c.cas, ""}).value(), c.ok)
        << c.key << " cas=" << c.cas;
  }
  EXPECT_EQ(entry("k").value, "x");

  const uint64_t idx = entry("k").modifyIndex;
  // An index of 0 does not mean an unconditional delete: k exists, so the call is refused.
  EXPECT_FALSE(store.remove("k", 0));
  EXPECT_FALSE(store.remove("k", idx + 1));
  EXPECT_TRUE(store.remove("gone", 3));  // nothing to delete counts as done
  EXPECT_TRUE(store.remove("k", idx));
  EXPECT_TRUE(store.get("k").entries.empty());
}

TEST_F(StoreTest, AcquireAndRelease) {
  const std::string s1 = session();
  const std::string s2 = session();

  auto unknown = acquire("lock", "no-such-session");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), (ApiError{500, "invalid session \"no-such-session\""}));

  EXPECT_TRUE(acquire("lock", s1, "v1").value());
  // lockIndex counts how often the lock was taken. The holder acquiring again below updates the
  // value but leaves it at 1; taking it after a release makes it 2.
  EXPECT_EQ(entry("lock").lockIndex, 1u);
  EXPECT_EQ(entry("lock").session, s1);
  // A lock held by another session is an ordinary false, not an error.
  EXPECT_FALSE(acquire("lock", s2).value());
  EXPECT_TRUE(acquire("lock", s1, "v2").value());  // re-entrant
  EXPECT_EQ(entry("lock").lockIndex, 1u);
  EXPECT_EQ(entry("lock").value, "v2");

  // Locks are advisory: a plain write goes through and keeps the holder.
  put("lock", "plain");
  EXPECT_EQ(entry("lock").session, s1);

  EXPECT_FALSE(release("lock", s2));
  EXPECT_TRUE(release("lock", s1));
  EXPECT_EQ(entry("lock").session, "");
  EXPECT_EQ(entry("lock").value, "");  // the (empty) body replaced the value
  // The key still exists but has no holder, so a second release is refused.
  EXPECT_FALSE(release("lock", s1));

  EXPECT_TRUE(acquire("lock", s2).value());
  EXPECT_EQ(entry("lock").lockIndex, 2u);
}

TEST_F(StoreTest, LockDelayAfterInvalidationBlocksAcquireOnly) {
  const std::string holder = session(int64_t{15'000'000'000});
  const std::string other = session();
  ASSERT_TRUE(acquire("lock", holder).value());
  // Ending a session that holds the lock frees the key at once but starts the 15 s delay.
  store.destroySession(holder);
  EXPECT_EQ(entry("lock").session, "");

  clock.advance(14s);
  // 14 s have passed, one short of the delay. After the further 2 s below it is 16 s and the
  // acquire succeeds.
  EXPECT_FALSE(acquire("lock", other).value());
  EXPECT_FALSE(acquire("lock", "unknown").value());  // the delay is checked first
  EXPECT_TRUE(put("lock", "plain writes still work"));
  clock.advance(2s);
  EXPECT_TRUE(acquire("lock", other).value());

  // An explicit release sets no delay.
  const std::string third = session();
  ASSERT_TRUE(release("lock", other));
  EXPECT_TRUE(acquire("lock", third).value());
}

TEST_F(StoreTest, LockDelayIsCappedAtOneMinute) {
  // Asks for 600 s. The acquire after 61 s succeeds only because the delay is cut to 60 s.
  const std::string holder = session(int64_t{600'000'000'000});
  ASSERT_TRUE(acquire("lock", holder).value());
  store.destroySession(holder);
  clock.advance(61s);
  EXPECT_TRUE(acquire("lock", session()).value());
}

// A TTL of 10s lapses 20 s after creation or the last renewal, and it is tick() that ends the
// session. A key held with the default behaviour is released and keeps its value.
TEST_F(StoreTest, TtlLapsesAfterTwiceTheTtlAndReleasesKeys) {
  const std::string id = session(0, "10s");
  ASSERT_TRUE(acquire("svc/a", id, "payload").value());
  const uint64_t held = entry("svc/a").modifyIndex;

  clock.advance(19s);
  store.tick();
  ASSERT_TRUE(store.renewSession(id).has_value());
  clock.advance(19s);  // 38 s after creation, 19 s after the renewal
  store.tick();
  EXPECT_EQ(store.sessionInfo(id).sessions.size(), 1u);

  // 19 + 2 = 21 s since the renewal, past the 20 s limit.
  clock.advance(2s);
  store.tick();
  EXPECT_TRUE(store.sessionInfo(id).sessions.empty());
  EXPECT_FALSE(store.renewSession(id).has_value());
  const KvEntry e = entry("svc/a");
  EXPECT_EQ(e.session, "");
  EXPECT_EQ(e.value, "payload");
  EXPECT_EQ(e.lockIndex, 1u);
  // The release counts as a change to the key, so a reader waiting on it would see the lock come
  // free.
  EXPECT_GT(e.modifyIndex, held);
}

TEST_F(StoreTest, TtlLapseWithDeleteBehaviourDeletesKeys) {
  const std::string id = session(1'000'000, "10s", "delete");
  ASSERT_TRUE(acquire("svc/a", id, "x").value());
  ASSERT_TRUE(acquire("svc/b", id, "y").value());
  // Shares the prefix but is not locked by the session, so it must outlive the lapse.
  put("svc/c", "not held");
  clock.advance(21s);
  store.tick();
  std::vector<std::string> left;
  for (const auto& e : store.list("svc/").entries) left.push_back(e.key);
  EXPECT_EQ(left, std::vector<std::string>{"svc/c"});
  EXPECT_EQ(store.list("svc/").index, store.index());  // tombstones carry the delete
}

TEST_F(StoreTest, SessionCreateValidation) {
  // Stands in for the agent: no value means the check is unknown. It does not know serfHealth
  // either, yet the defaults row must be accepted.
  store.setCheckLookup([](const std::string& id) -> std::optional<std::string> {
    if (id == "service:web") return "critical";
    if (id == "service:db") return "passing";
    return std::nullopt;
  });
  using Set = std::function<void(SessionRequest&)>;
  // set adjusts a default request, so a row spells out just the field under test. The TTL errors
  // print nanoseconds: 24h1s is 86401 s, one second over the limit.
  struct Case {
    const char* what;
    Set set;
    std::string error;  // empty: accepted
  } cases[] = {
      {"defaults", [](SessionRequest&) {}, ""},
      {"ttl 0 means none", [](SessionRequest& r) { r.ttl = "0s"; }, ""},
      {"ttl max", [](SessionRequest& r) { r.ttl = "24h"; }, ""},
      {"ttl too short", [](SessionRequest& r) { r.ttl = "5s"; },
       "Invalid Session TTL '5000000000', must be between [10s=24h0m0s]"},
      {"ttl too long", [](SessionRequest& r) { r.ttl = "24h1s"; },
       "Invalid Session TTL '86401000000000', must be between [10s=24h0m0s]"},
      {"ttl unparsable", [](SessionRequest& r) { r.ttl = "abc"; },
       "Session TTL 'abc' invalid: time: invalid duration \"abc\""},
      {"behavior", [](SessionRequest& r) { r.behavior = "keep"; },
       "Invalid Behavior setting 'keep'"},
      {"foreign node", [](SessionRequest& r) { r.node = "elsewhere"; },
       "Missing node registration"},
      {"unknown check", [](SessionRequest& r) { r.checks = std::vector<std::string>{"nope"}; },
       "Missing check 'nope' registration"},
      {"critical check",
       [](SessionRequest& r) { r.nodeChecks = std::vector<std::string>{"service:web"}; },
       "Check 'service:web' is in critical state"},
      {"passing service check",
       [](SessionRequest& r) {
         r.serviceChecks = std::vector<SessionServiceCheck>{{"service:db", ""}};
       },
       ""},
  };
  for (const auto& c : cases) {
    SessionRequest req;
    c.set(req);
    auto r = store.createSession(req);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.what << ": " << (r.ok() ? "" : r.error().text);
    } else {
      // Fatal on failure, since the next line reads the error, which an accepted request does not
      // have.
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error(), (ApiError{500, c.error})) << c.what;
    }
  }
}

TEST_F(StoreTest, SessionDefaultsAndFailedCheckInvalidation) {
  std::string status = "passing";
  store.setCheckLookup([&](const std::string&) -> std::optional<std::string> { return status; });
  const std::string plain = session();
  SessionRequest bound;
  // Binds the session to one service check, while plain keeps the default node check. Losing
  // service:web must therefore end this session and leave the other.
  bound.checks = std::vector<std::string>{"service:web"};
  const std::string id = store.createSession(bound).value();

  auto info = store.sessionInfo(plain).sessions.at(0);
  EXPECT_EQ(info.nodeChecks, std::vector<std::string>{"serfHealth"});
  EXPECT_EQ(info.node, "devregistry");

  ASSERT_TRUE(acquire("k", id).value());
  store.invalidateSessionsOnCheck("service:web");
  EXPECT_TRUE(store.sessionInfo(id).sessions.empty());
  EXPECT_EQ(store.sessionInfo(plain).sessions.size(), 1u);
  // Losing the check releases the session's lock, just as destroying the session does.
  EXPECT_EQ(entry("k").session, "");
}

}  // namespace
}  // namespace devreg
