// The Redis engine: the state in a Redis shared by every instance, under
// keys that begin with a prefix of the deployment's own:
//   <prefix>:online       set of the online users' IDs, in decimal
//   <prefix>:subscribers  sorted set of subscriber names, scored by their
//                         subscription number (so ordered by first
//                         subscription)
//   <prefix>:subseq       the last subscription number (and token) handed out
//   <prefix>:subtokens    hash of subscriber name to its current token
//   <prefix>:subver       the subscriber list's version: every script that
//                         changes the list increments it
//   <prefix>:subdelivered  hash of subscriber name to the time (ms, Redis
//                         server clock) of the latest delivery to it that an
//                         instance recorded; only listed names
//   <prefix>:gen          the generation marker: a random text written once
//                         (SET NX); missing or changed, it tells that Redis
//                         lost what it held
// Subscribing and removing failed subscribers run as Lua scripts, so each is
// one atomic step for every instance.
//
// Every round trip is bounded by the caller's deadline (EngineDeadline) and
// the pool's command timeout. A command without a reply in time is never
// retried: its outcome is unknown, and the error (kind Deadline) says so. A
// broken connection or a server that is no primary (now) is retried once, on
// a new connection, within the deadline.
//
// Lost state: every plan reads the marker in its one round trip, and a
// checker thread checks it every few seconds (SET NX and GET: a write, so
// that a demoted primary is left even by an instance that only reads); a missing or changed marker,
// or a primary with another run id, is a loss. The instance then re-asserts, once per loss, the
// subscriptions it accepted and the users added through it within userReassertAge (see
// docs/notification-service.md).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "redis/pool.h"
#include "servers/micros/notification/handler/engine_figures.h"
#include "servers/micros/notification/handler/engine_gauges.h"
#include "servers/micros/notification/handler/state.h"

namespace notification::handler {

struct RedisEngineOptions {
  // How often the checker thread reads the marker on its own; 0: no thread
  // (check() is then the caller's to run).
  std::chrono::milliseconds checkEvery{2000};
  // Users added through this instance less than this long ago are
  // re-asserted after a loss; older ones are not.
  std::chrono::milliseconds userReassertAge{std::chrono::minutes(10)};
  // Bounds of what the instance keeps for re-assertion.
  size_t maxKeptSubscriptions = 1024;
  size_t maxKeptUsers = 100000;
  redis::Clock clock;  // ages of the kept users and deliveries; empty: the steady clock
  // The clock of the delivery stamps, in ms, shared by every instance;
  // empty: the Redis server's (TIME). Tests step it.
  std::function<int64_t()> stampClockMs;
  // Where the state losses are counted; null: nowhere.
  std::shared_ptr<EngineFigures> figures;
  // Deliveries kept until the next round trip writes them; more are not
  // recorded (a subscriber then may be dropped on another instance's word).
  size_t maxPendingDeliveries = 4096;
};

class RedisState final : public State {
 public:
  RedisState(std::shared_ptr<redis::Pool> pool, std::string prefix,
             RedisEngineOptions options = {});
  ~RedisState() override;

  base::Error addUser(int64_t userId) override;
  base::Error removeUser(int64_t userId) override;
  base::Error subscribe(const std::string& name, size_t maxSubscribers) override;
  PushPlan plan(int64_t userId, bool checkOnline) override;
  Removed remove(const std::vector<Removal>& gone) override;
  bool sharesDeliveries() const override { return true; }
  // Kept in memory; the next plan (or check) writes them in its own round
  // trip.
  void recordDeliveries(std::vector<Delivery> deliveries) override;
  base::Result<size_t> onlineCount() override;
  base::Result<size_t> subscriberCount() override;

  // Reads the marker (and repairs after a loss): what the checker thread
  // does every checkEvery.
  base::Error check();
  // Whether the last round trip got its answers.
  bool up() const { return !down_.load(); }
  // Losses this instance detected and repaired.
  uint64_t losses() const { return losses_.load(); }

 private:
  // Runs the commands in one round trip within the caller's deadline; once
  // more on a new connection after a connection failure (every command here
  // may safely run twice), never after a timeout.
  base::Result<std::vector<redis::CommandResult>> run(
      const std::vector<std::vector<std::string>>& commands);
  base::Result<redis::ReplyPtr> runOne(std::vector<std::string> command);
  // Logs once when Redis stops answering and once when it answers again.
  void noteOutcome(const base::Error& error);
  // `gen` is the marker as read (empty: missing). True when it tells of a
  // loss, which is then repaired (once, by one thread).
  bool sawMarker(const std::optional<std::string>& gen);
  void repair(const std::optional<std::string>& gen, const std::string& seen, bool newPrimary);
  void checkerLoop();
  using Stamps = std::unordered_map<std::string, std::chrono::steady_clock::time_point>;
  // Takes the pending deliveries out, to be written by the caller's round
  // trip with stampCommand; restoreStamps puts them back when it failed.
  Stamps takeStamps();
  std::vector<std::string> stampCommand(const Stamps& stamps) const;
  void restoreStamps(Stamps stamps);
  // The "now" argument of the scripts that read or write stamps.
  std::string stampNow() const;
  void warnAboutSettings();

  std::shared_ptr<redis::Pool> pool_;
  RedisEngineOptions options_;
  const std::string onlineKey_;
  const std::string subscribersKey_;
  const std::string seqKey_;
  const std::string tokensKey_;
  const std::string versionKey_;
  const std::string deliveredKey_;
  const std::string genKey_;
  std::atomic<bool> down_{false};
  std::atomic<uint64_t> losses_{0};

  // What this instance accepted, for re-assertion.
  std::mutex keptMu_;
  std::vector<std::string> keptSubscriptions_;  // in the order accepted
  std::unordered_map<int64_t, std::chrono::steady_clock::time_point> keptUsers_;

  std::mutex genMu_;
  std::string knownGen_;             // the marker as last seen; empty: never
  uint64_t knownServerChanges_ = 0;  // the pool's count, as last seen
  // One repair at a time, held alone; removals hold it shared.
  std::shared_mutex repairMu_;

  // The subscriber list as last read, with the marker and version it was
  // read under.
  std::mutex cacheMu_;
  bool cached_ = false;
  std::string cacheGen_;
  std::string cacheVersion_;
  std::vector<Subscription> cache_;

  std::mutex stampMu_;
  Stamps pendingStamps_;

  std::atomic<bool> warned_{false};
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::thread checker_;
};

// The engine's counts for the subscriber and online gauges, and whether it
// is up: while Redis cannot answer, the counts read NaN and are left out
// (never 0: an outage must not look like "nobody online") and
// notification_engine_up reads 0.
EngineReadings engineReadings(const std::shared_ptr<RedisState>& engine);

// The pool the Redis engine uses: settings from the configuration
// (`url` as redis::ParseServerUrl reads it), short time limits so that a
// call fails rather than hangs when Redis is gone, a circuit breaker, and
// the run id of each server it dials. Its commands are counted in
// `figures`.
std::shared_ptr<redis::Pool> newEnginePool(const std::string& url, const std::string& password,
                                           int64_t db, const std::string& sentinelUser = "",
                                           const std::string& sentinelPassword = "",
                                           redis::RedisFigures figures = {});

}  // namespace notification::handler
