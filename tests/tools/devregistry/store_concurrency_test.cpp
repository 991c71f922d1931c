#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "blocking_query.h"
#include "manual_clock.h"
#include "store.h"

namespace devreg {
namespace {

using namespace std::chrono_literals;

// Writers, session churn, ticks and newly parked readers all at once: every
// reader must be answered exactly once, and no write may be lost.
TEST(StoreConcurrency, EveryParkedReaderIsAnsweredExactlyOnce) {
  testing::ManualClock clock;
  Store store(clock);
  constexpr int kWriters = 4;
  constexpr int kWrites = 300;
  constexpr int kReaders = 200;

  std::vector<std::atomic<int>> answers(kReaders);
  std::mutex qsMu;
  std::vector<std::shared_ptr<BlockingQuery>> parked;
  auto park = [&](int i) {
    BlockingRead r;
    r.scope = WatchScope{WatchTopic::Kv, "c/"};
    r.minIndex = store.list("c/").index;
    r.deadline = clock.now() + 1h;
    r.evaluate = [&store] {
      KvRead kv = store.list("c/");
      return ReadResult{Reply::empty(200), kv.index, true};
    };
    auto q = BlockingQuery::start(store, std::move(r), [&answers, i](Reply) { ++answers[i]; });
    std::lock_guard lock(qsMu);
    parked.push_back(std::move(q));
  };

  const uint64_t start = store.index();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&store, w] {
      for (int n = 0; n < kWrites; ++n) {
        store.put(KvWrite{KvOp::Set, "c/" + std::to_string(w), std::to_string(n), 0, 0, ""});
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kReaders; ++i) park(i);
  });
  std::atomic<int> sessions{0};
  threads.emplace_back([&] {
    SessionRequest req;
    req.lockDelayNs = 0;  // re-acquiring at once must succeed
    while (!stop) {
      auto id = store.createSession(req);
      store.put(KvWrite{KvOp::Acquire, "s/lock", "", 0, 0, id.value()});
      store.destroySession(id.value());
      sessions += 1;
    }
  });
  threads.emplace_back([&] {
    while (!stop) store.tick();
  });
  for (int i = 0; i < kWriters + 1; ++i) threads[i].join();
  stop = true;
  for (size_t i = kWriters + 1; i < threads.size(); ++i) threads[i].join();

  // Readers parked after the last write are woken by one more.
  store.put(KvWrite{KvOp::Set, "c/final", "x", 0, 0, ""});
  for (int i = 0; i < kReaders; ++i) EXPECT_EQ(answers[i].load(), 1) << "reader " << i;

  // Each session: create, acquire, destroy (which releases the key).
  const uint64_t writes = kWriters * kWrites + 1 + 3 * static_cast<uint64_t>(sessions.load());
  EXPECT_EQ(store.index(), start + writes);
}

}  // namespace
}  // namespace devreg
