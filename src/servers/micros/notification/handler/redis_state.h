// The Redis engine: the state in a Redis shared by every instance, under
// keys that begin with a prefix of the deployment's own:
//   <prefix>:online       set of the online users' IDs, in decimal
//   <prefix>:subscribers  sorted set of subscriber names, scored by their
//                         subscription number (so ordered by first
//                         subscription)
//   <prefix>:subseq       the last subscription number (and token) handed out
//   <prefix>:subtokens    hash of subscriber name to its current token
// Subscribing and removing failed subscribers run as Lua scripts, so each is
// one atomic step for every instance.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "redis/pool.h"
#include "servers/micros/notification/handler/state.h"

namespace notification::handler {

class RedisState final : public State {
 public:
  RedisState(std::shared_ptr<redis::Pool> pool, std::string prefix);

  rpc::Error addUser(int64_t userId) override;
  rpc::Error removeUser(int64_t userId) override;
  rpc::Error subscribe(const std::string& name, size_t maxSubscribers) override;
  PushPlan plan(int64_t userId, bool checkOnline) override;
  rpc::Error removeSubscriptions(const std::vector<Subscription>& gone) override;
  Count onlineCount() override;
  Count subscriberCount() override;

 private:
  // Runs the commands in one round trip. A connection that turns out to be
  // dead (Redis restarted, or a failover demoted it) is retried once on a
  // new one; every command here may safely run twice.
  std::vector<redis::CommandResult> run(const std::vector<std::vector<std::string>>& commands,
                                        rpc::Error& error);
  rpc::Error runOne(std::vector<std::string> command, redis::ReplyPtr* reply = nullptr);
  // Logs once when Redis stops answering and once when it answers again.
  void noteOutcome(const rpc::Error& error);

  std::shared_ptr<redis::Pool> pool_;
  const std::string onlineKey_;
  const std::string subscribersKey_;
  const std::string seqKey_;
  const std::string tokensKey_;
  std::atomic<bool> down_{false};
};

// The pool the Redis engine uses: settings from the configuration
// (`url` as redis::ParseServerUrl reads it), short time limits so that a
// call fails rather than hangs when Redis is gone.
std::shared_ptr<redis::Pool> newEnginePool(const std::string& url, const std::string& password,
                                           int64_t db);

}  // namespace notification::handler
