#include "servers/micros/notification/handler/redis_state.h"

#include <charconv>
#include <unordered_map>

#include "log/log.h"

namespace notification::handler {

namespace {

// KEYS[1] subscribers, KEYS[2] subseq, KEYS[3] subtokens; ARGV[1] the name,
// ARGV[2] the limit. A new name past the limit gets -1 and changes nothing;
// otherwise the name is listed (once) and its token renewed.
constexpr const char* kSubscribeScript = R"(
if not redis.call('ZSCORE', KEYS[1], ARGV[1]) then
  if redis.call('ZCARD', KEYS[1]) >= tonumber(ARGV[2]) then return -1 end
  redis.call('ZADD', KEYS[1], redis.call('INCR', KEYS[2]), ARGV[1])
end
redis.call('HSET', KEYS[3], ARGV[1], redis.call('INCR', KEYS[2]))
return 1)";

// KEYS[1] subscribers, KEYS[2] subtokens; ARGV name, token, name, token, ...
// Removes a name only while it holds the same token: a name that subscribed
// again since holds a newer one and stays. Token "0" matches a name without
// one (listed by an older version).
constexpr const char* kRemoveScript = R"(
local n = 0
for i = 1, #ARGV, 2 do
  local token = redis.call('HGET', KEYS[2], ARGV[i]) or '0'
  if token == ARGV[i + 1] and redis.call('ZREM', KEYS[1], ARGV[i]) == 1 then
    redis.call('HDEL', KEYS[2], ARGV[i])
    n = n + 1
  end
end
return n)";

rpc::Error engineError(const rpc::Error& cause) {
  std::string text = "notification engine: redis: " + cause.text();
  switch (cause.kind()) {
    case rpc::Error::Kind::Disconnected:
      return rpc::Error::disconnected(std::move(text));
    case rpc::Error::Kind::Overloaded:
      return rpc::Error::overloaded(std::move(text));
    default:
      return rpc::Error::failed(std::move(text));
  }
}

bool parseInt(std::string_view text, int64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

rpc::Error unexpected(const char* what) {
  return rpc::Error::failed(std::string("notification engine: unexpected redis reply to ") + what);
}

}  // namespace

RedisState::RedisState(std::shared_ptr<redis::Pool> pool, std::string prefix)
    : pool_(std::move(pool)),
      onlineKey_(prefix + ":online"),
      subscribersKey_(prefix + ":subscribers"),
      seqKey_(prefix + ":subseq"),
      tokensKey_(prefix + ":subtokens") {}

std::vector<redis::CommandResult> RedisState::run(
    const std::vector<std::vector<std::string>>& commands, rpc::Error& error) {
  std::vector<redis::CommandResult> results;
  for (int attempt = 0; attempt < 2; ++attempt) {
    error = {};
    redis::GetResult got = pool_->Get();
    if (got.error) {
      error = got.error;
      // A failed dial is a fresh attempt already; no second one.
      break;
    }
    results = got.conn.Pipeline(commands);
    for (const redis::CommandResult& r : results) {
      if (r.error) {
        error = r.error;
        break;
      }
    }
    if (error.kind() != rpc::Error::Kind::Disconnected) break;
  }
  noteOutcome(error);
  if (error) error = engineError(error);
  return results;
}

rpc::Error RedisState::runOne(std::vector<std::string> command, redis::ReplyPtr* reply) {
  rpc::Error err;
  std::vector<redis::CommandResult> results = run({std::move(command)}, err);
  if (!err && reply) *reply = std::move(results[0].reply);
  return err;
}

void RedisState::noteOutcome(const rpc::Error& error) {
  // Any failure (unreachable, refused password, a command turned down)
  // opens an outage; the next success ends it. One line for each.
  if (error) {
    if (!down_.exchange(true)) {
      nflog::Release(
          "notification engine: redis unreachable (%v); calls that need it fail until "
          "it answers again",
          error.text());
    }
  } else if (down_.exchange(false)) {
    nflog::Release("notification engine: redis answers again");
  }
}

rpc::Error RedisState::addUser(int64_t userId) {
  return runOne({"SADD", onlineKey_, std::to_string(userId)});
}

rpc::Error RedisState::removeUser(int64_t userId) {
  return runOne({"SREM", onlineKey_, std::to_string(userId)});
}

rpc::Error RedisState::subscribe(const std::string& name, size_t maxSubscribers) {
  redis::ReplyPtr reply;
  if (rpc::Error e = runOne({"EVAL", kSubscribeScript, "3", subscribersKey_, seqKey_, tokensKey_,
                             name, std::to_string(maxSubscribers)},
                            &reply)) {
    return e;
  }
  if (reply->type != REDIS_REPLY_INTEGER) return unexpected("subscribe");
  if (reply->integer < 0) return subscribersFull(maxSubscribers);
  return {};
}

PushPlan RedisState::plan(int64_t userId, bool checkOnline) {
  PushPlan p;
  std::vector<std::vector<std::string>> commands;
  if (checkOnline) commands.push_back({"SISMEMBER", onlineKey_, std::to_string(userId)});
  commands.push_back({"ZRANGE", subscribersKey_, "0", "-1", "WITHSCORES"});
  commands.push_back({"HGETALL", tokensKey_});
  std::vector<redis::CommandResult> results = run(commands, p.error);
  if (p.error) return p;
  if (checkOnline) {
    const redisReply* r = results[0].reply.get();
    if (r->type != REDIS_REPLY_INTEGER) {
      p.error = unexpected("SISMEMBER");
      return p;
    }
    p.online = r->integer == 1;
    if (!p.online) return p;
  }
  const redisReply* list = results[results.size() - 2].reply.get();
  const redisReply* tokenList = results.back().reply.get();
  if (tokenList->type != REDIS_REPLY_ARRAY || tokenList->elements % 2 != 0) {
    p.error = unexpected("HGETALL");
    return p;
  }
  // A name listed without a token (between the two reads, or by an older
  // version) keeps token 0.
  std::unordered_map<std::string_view, int64_t> tokens;
  for (size_t i = 0; i < tokenList->elements; i += 2) {
    const redisReply* name = tokenList->element[i];
    const redisReply* token = tokenList->element[i + 1];
    int64_t t = 0;
    if (name->type == REDIS_REPLY_STRING && token->type == REDIS_REPLY_STRING &&
        parseInt(std::string_view(token->str, token->len), t)) {
      tokens[std::string_view(name->str, name->len)] = t;
    }
  }
  if (list->type != REDIS_REPLY_ARRAY || list->elements % 2 != 0) {
    p.error = unexpected("ZRANGE");
    return p;
  }
  p.subscribers.reserve(list->elements / 2);
  for (size_t i = 0; i < list->elements; i += 2) {
    const redisReply* name = list->element[i];
    const redisReply* score = list->element[i + 1];
    Subscription s;
    if (name->type != REDIS_REPLY_STRING || score->type != REDIS_REPLY_STRING ||
        !parseInt(std::string_view(score->str, score->len), s.seq)) {
      p.subscribers.clear();
      p.error = unexpected("ZRANGE");
      return p;
    }
    s.name.assign(name->str, name->len);
    if (auto t = tokens.find(s.name); t != tokens.end()) s.token = t->second;
    p.subscribers.push_back(std::move(s));
  }
  return p;
}

rpc::Error RedisState::removeSubscriptions(const std::vector<Subscription>& gone) {
  if (gone.empty()) return {};
  std::vector<std::string> command{"EVAL", kRemoveScript, "2", subscribersKey_, tokensKey_};
  for (const Subscription& s : gone) {
    command.push_back(s.name);
    command.push_back(std::to_string(s.token));
  }
  return runOne(std::move(command));
}

Count RedisState::onlineCount() {
  redis::ReplyPtr reply;
  Count c;
  c.error = runOne({"SCARD", onlineKey_}, &reply);
  if (!c.error) c.n = reply->type == REDIS_REPLY_INTEGER ? size_t(reply->integer) : 0;
  return c;
}

Count RedisState::subscriberCount() {
  redis::ReplyPtr reply;
  Count c;
  c.error = runOne({"ZCARD", subscribersKey_}, &reply);
  if (!c.error) c.n = reply->type == REDIS_REPLY_INTEGER ? size_t(reply->integer) : 0;
  return c;
}

std::shared_ptr<redis::Pool> newEnginePool(const std::string& url, const std::string& password,
                                           int64_t db) {
  redis::PoolOptions options;
  // Each request thread holds one connection for one round trip; keep
  // enough idle ones that a busy instance does not dial per call.
  options.maxIdle = 64;
  options.connectTimeout = std::chrono::seconds(1);
  options.commandTimeout = std::chrono::milliseconds(2000);
  // The engine logs an outage once; the pool would log every failed dial.
  options.logDialFailures = false;
  return std::make_shared<redis::Pool>(redis::DialSettings{url, password, db}, options);
}

}  // namespace notification::handler
