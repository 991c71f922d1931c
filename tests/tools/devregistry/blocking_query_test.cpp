/*
 * Runs blocking reads against a store in a single thread and collects their replies in answers. A
 * read either replies during start(), which then returns null, or waits for a store change or its
 * deadline. Its evaluate callback reads the store afresh, so a late reply carries current data.
 * Deadlines are tested by advancing the clock and then calling tick().
 */
#include "blocking_query.h"

#include <gtest/gtest.h>

#include "manual_clock.h"

namespace devreg {
namespace {

using namespace std::chrono_literals;

class BlockingQueryTest : public ::testing::Test {
 protected:
  void put(const std::string& key, const std::string& value) {
    // A failed ASSERT leaves only this helper, so the calling test still goes on.
    ASSERT_TRUE(store.put(KvWrite{KvOp::Set, key, value, 0, 0, ""}).ok());
  }

  // Starts a blocking read of one key (or of a prefix) that records its answers.
  std::shared_ptr<BlockingQuery> read(const std::string& key, uint64_t index, bool prefix = false) {
    BlockingRead r;
    r.scope = WatchScope{WatchTopic::Kv, key};
    r.minIndex = index;
    // Taken from wait at the time of the call, so a test must change wait before read().
    r.deadline = clock.now() + wait;
    // A single key waits until it exists, while a prefix read may answer 404 when its last entry
    // goes.
    r.untilPresent = !prefix;
    // The key and prefix flag are captured by value because this may run after read() has
    // returned.
    r.evaluate = [this, key, prefix] {
      KvRead kv = prefix ? store.list(key) : store.get(key);
      ReadResult res;
      res.index = kv.index;
      res.found = !kv.entries.empty();
      res.reply.status = res.found ? 200 : 404;
      // A prefix read reports only its last entry: with svc/a and svc/b present, the answer is v2.
      res.reply.body = res.found ? kv.entries.back().value : "";
      return res;
    };
    return BlockingQuery::start(store, std::move(r), [this](Reply reply) {
      answers.push_back(reply.status == 200 ? reply.body : "404");
    });
  }

  testing::ManualClock clock;
  Store store{clock};
  std::vector<std::string> answers;
  Nanos wait = 10s;
};

TEST_F(BlockingQueryTest, AnswersAtOnceWithoutIndexOrWhenBehind) {
  put("k", "v1");
  EXPECT_EQ(read("k", 0), nullptr);
  EXPECT_EQ(read("k", 1), nullptr);  // an old index
  EXPECT_EQ(answers, (std::vector<std::string>{"v1", "v1"}));
}

TEST_F(BlockingQueryTest, WakesOnChangeUnderItsPrefixOnly) {
  put("svc/a", "v1");
  auto q = read("svc/", store.index(), true);
  ASSERT_NE(q, nullptr);
  put("other", "x");
  put("svc/a", "v1");  // changes nothing
  EXPECT_TRUE(answers.empty());
  put("svc/b", "v2");
  EXPECT_EQ(answers, std::vector<std::string>{"v2"});
  put("svc/c", "v3");  // answered once only
  EXPECT_EQ(answers.size(), 1u);
}

TEST_F(BlockingQueryTest, TimesOutWithCurrentDataWithinJitterBound) {
  put("k", "v1");
  auto q = read("k", store.index());
  clock.advance(9s);
  store.tick();
  EXPECT_TRUE(answers.empty());
  clock.advance(1s);
  store.tick();
  EXPECT_EQ(answers, std::vector<std::string>{"v1"});
}

TEST_F(BlockingQueryTest, MissingKeyWaitsUntilItAppears) {
  put("ab", "neighbour");
  auto q = read("a", store.index());
  ASSERT_NE(q, nullptr);
  put("abc", "also a neighbour");  // wakes the watch on "a", key still missing
  EXPECT_TRUE(answers.empty());
  put("a", "here");
  EXPECT_EQ(answers, std::vector<std::string>{"here"});
}

TEST_F(BlockingQueryTest, CancelledReadNeverAnswers) {
  put("k", "v1");
  auto q = read("k", store.index());
  q->cancel();
  put("k", "v2");
  // Goes well past the 10 s deadline, so neither the change above nor the timeout may produce an
  // answer.
  clock.advance(1h);
  store.tick();
  EXPECT_TRUE(answers.empty());
}

TEST_F(BlockingQueryTest, SessionLapseWakesReadersOfHeldKey) {
  SessionRequest req;
  req.ttl = "10s";
  req.behavior = "delete";
  const std::string id = store.createSession(req).value();
  ASSERT_TRUE(store.put(KvWrite{KvOp::Acquire, "inst/a", "meta", 0, 0, id}).value());
  wait = 60s;  // well past the lapse, so only the lapse can answer
  auto q = read("inst/", store.index(), true);
  // This is past twice the 10 s TTL but short of the 60 s deadline. The lapsed session's delete
  // behavior removes inst/a, so the prefix is empty and the answer is 404.
  clock.advance(21s);
  store.tick();
  EXPECT_EQ(answers, std::vector<std::string>{"404"});
}

}  // namespace
}  // namespace devreg
