#include "servers/micros/notification/handler/redis_state.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <random>
#include <unordered_map>

#include "log/log.h"
#include "servers/micros/notification/handler/engine_deadline.h"

namespace notification::handler {

namespace {

// KEYS[1] subscribers, KEYS[2] subseq, KEYS[3] subtokens, KEYS[4] subver;
// ARGV[1] the name, ARGV[2] the limit. A new name past the limit gets -1 and
// changes nothing; otherwise the name is listed (once) and its token renewed.
// The version moves on renewals too: a cached list holds the tokens, and a
// removal compares them.
constexpr const char* kSubscribeScript = R"(
if not redis.call('ZSCORE', KEYS[1], ARGV[1]) then
  if redis.call('ZCARD', KEYS[1]) >= tonumber(ARGV[2]) then return -1 end
  redis.call('ZADD', KEYS[1], redis.call('INCR', KEYS[2]), ARGV[1])
end
redis.call('HSET', KEYS[3], ARGV[1], redis.call('INCR', KEYS[2]))
redis.call('INCR', KEYS[4])
return 1)";

// The scripts' clock: ARGV[1] in ms, or the server's own when negative (the
// one clock every instance shares, whatever their own clocks say).
constexpr const char* kScriptNow = R"(
local now = tonumber(ARGV[1])
if now < 0 then
  local t = redis.call('TIME')
  now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
end)";

// KEYS[1] subscribers, KEYS[2] subtokens, KEYS[3] subver, KEYS[4]
// subdelivered; ARGV[1] now, then name, token, window (ms), name, ... Per
// name: 1 removed; 0 not listed under that token (a name that subscribed
// again since holds a newer one and stays; token "0" matches a name without
// one, listed by an older version); 2 spared, as a delivery to it was
// recorded within the window (0: no window).
constexpr const char* kRemoveBody = R"(
local out, n = {}, 0
for i = 2, #ARGV, 3 do
  local token = redis.call('HGET', KEYS[2], ARGV[i]) or '0'
  local result = 0
  if token == ARGV[i + 1] and redis.call('ZSCORE', KEYS[1], ARGV[i]) then
    local window = tonumber(ARGV[i + 2])
    local at = tonumber(redis.call('HGET', KEYS[4], ARGV[i]) or '')
    if window > 0 and at and at > now - window then
      result = 2
    else
      redis.call('ZREM', KEYS[1], ARGV[i])
      redis.call('HDEL', KEYS[2], ARGV[i])
      redis.call('HDEL', KEYS[4], ARGV[i])
      n = n + 1
      result = 1
    end
  end
  out[#out + 1] = result
end
if n > 0 then redis.call('INCR', KEYS[3]) end
return out)";

// KEYS[1] subscribers, KEYS[2] subdelivered; ARGV[1] now, then name, age
// (ms), name, ... Stamps each listed name with the time of its delivery,
// unless a later one is there; names no longer listed get none, so the
// hash never holds more than the list.
constexpr const char* kStampBody = R"(
for i = 2, #ARGV, 2 do
  if redis.call('ZSCORE', KEYS[1], ARGV[i]) then
    local at = now - tonumber(ARGV[i + 1])
    local was = tonumber(redis.call('HGET', KEYS[2], ARGV[i]) or '')
    if not was or at > was then redis.call('HSET', KEYS[2], ARGV[i], string.format('%d', at)) end
  end
end
return 0)";

const std::string& removeScript() {
  static const std::string script = std::string(kScriptNow) + kRemoveBody;
  return script;
}

const std::string& stampScript() {
  static const std::string script = std::string(kScriptNow) + kStampBody;
  return script;
}

// Re-asserting what this instance accepted is not refused by the limit: it
// was accepted under it.
constexpr const char* kNoLimit = "9007199254740992";

// SADDs of this many users each when re-asserting.
constexpr size_t kUsersPerCommand = 1000;

base::Error engineError(const base::Error& cause) {
  std::string text = "notification engine: redis: " + cause.text();
  switch (cause.kind()) {
    case base::Error::Kind::Disconnected:
      return base::Error::disconnected(std::move(text));
    case base::Error::Kind::Overloaded:
      return base::Error::overloaded(std::move(text));
    case base::Error::Kind::Deadline:
      return base::Error::deadline(std::move(text));
    default:
      return base::Error::failed(std::move(text));
  }
}

bool parseInt(std::string_view text, int64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

base::Error unexpected(const char* what) {
  return base::Error::failed(std::string("notification engine: unexpected redis reply to ") + what);
}

std::string_view textOf(const redisReply* r) {
  return r && (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS)
             ? std::string_view(r->str, r->len)
             : std::string_view();
}

std::string newMarker() {
  std::random_device rd;
  std::mt19937_64 gen((uint64_t(rd()) << 32) ^ rd() ^
                      uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()));
  char text[33];
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(gen()),
                static_cast<unsigned long long>(gen()));
  return text;
}

// "name value" pairs of CONFIG GET, as a value for `name`.
std::string configValue(const redisReply* r) {
  if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 2) return {};
  return std::string(textOf(r->element[1]));
}

}  // namespace

RedisState::RedisState(std::shared_ptr<redis::Pool> pool, std::string prefix,
                       RedisEngineOptions options)
    : pool_(std::move(pool)),
      options_(std::move(options)),
      onlineKey_(prefix + ":online"),
      subscribersKey_(prefix + ":subscribers"),
      seqKey_(prefix + ":subseq"),
      tokensKey_(prefix + ":subtokens"),
      versionKey_(prefix + ":subver"),
      deliveredKey_(prefix + ":subdelivered"),
      genKey_(prefix + ":gen") {
  if (!options_.clock) options_.clock = [] { return std::chrono::steady_clock::now(); };
  if (options_.checkEvery.count() > 0) checker_ = std::thread([this] { checkerLoop(); });
}

RedisState::~RedisState() {
  {
    std::lock_guard lock(stopMu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  if (checker_.joinable()) checker_.join();
}

void RedisState::checkerLoop() {
  std::unique_lock lock(stopMu_);
  while (!stopping_) {
    lock.unlock();
    if (!check() && !warned_.exchange(true)) warnAboutSettings();
    lock.lock();
    stopCv_.wait_for(lock, options_.checkEvery, [this] { return stopping_; });
  }
}

base::Result<std::vector<redis::CommandResult>> RedisState::run(
    const std::vector<std::vector<std::string>>& commands) {
  const redis::Deadline deadline = EngineDeadline::current();
  std::vector<redis::CommandResult> results;
  base::Error error;
  for (int attempt = 0; attempt < 2; ++attempt) {
    error = {};
    // The second attempt dials: an idle connection may lead to the same
    // lost or demoted server.
    base::Result<redis::Conn> got = pool_->get(deadline, attempt > 0);
    if (!got) {
      error = got.error();
      // A failed dial is a fresh attempt already; no second one.
      break;
    }
    results = got->pipeline(commands, deadline);
    for (const redis::CommandResult& r : results) {
      if (!r) {
        error = r.error();
        break;
      }
    }
    // Only a broken connection or a server that is no primary is tried
    // again; a timeout (outcome unknown) or a refusal is the answer.
    if (error.kind() != base::Error::Kind::Disconnected) break;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) break;
  }
  noteOutcome(error);
  if (error) return engineError(error);
  return results;
}

base::Result<redis::ReplyPtr> RedisState::runOne(std::vector<std::string> command) {
  base::Result<std::vector<redis::CommandResult>> results = run({std::move(command)});
  if (!results) return results.error();
  return std::move((*results)[0]);
}

void RedisState::noteOutcome(const base::Error& error) {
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

base::Error RedisState::check() {
  // A write that changes nothing while the marker is there: a server that
  // is no primary (now) turns it down (READONLY, NOREPLICAS), which sends
  // the pool to look for the primary again even when this instance gets
  // only reads.
  std::vector<std::vector<std::string>> commands = {{"SET", genKey_, newMarker(), "NX"},
                                                    {"GET", genKey_}};
  // Deliveries that no plan has written yet (this instance is idle) go too.
  Stamps stamps = takeStamps();
  if (!stamps.empty()) commands.push_back(stampCommand(stamps));
  base::Result<std::vector<redis::CommandResult>> ran = run(commands);
  if (!ran) {
    restoreStamps(std::move(stamps));
    return ran.error();
  }
  const std::vector<redis::CommandResult>& r = *ran;
  std::optional<std::string> gen;
  // Set now: it was missing.
  if ((*r[0])->type != REDIS_REPLY_STATUS && (*r[1])->type == REDIS_REPLY_STRING) {
    gen = std::string(textOf(r[1]->get()));
  }
  sawMarker(gen);
  return {};
}

bool RedisState::sawMarker(const std::optional<std::string>& gen) {
  const uint64_t changes = pool_->stats().serverChanges;
  std::string seen;
  uint64_t seenChanges = 0;
  {
    std::lock_guard lock(genMu_);
    seen = knownGen_;
    seenChanges = knownServerChanges_;
  }
  const bool newPrimary = changes != seenChanges;
  if (gen && *gen == seen && !newPrimary) return false;
  repair(gen, seen, newPrimary);
  return true;
}

void RedisState::repair(const std::optional<std::string>& gen, const std::string& seen,
                        bool newPrimary) {
  std::unique_lock one(repairMu_);
  const uint64_t changes = pool_->stats().serverChanges;
  {
    std::lock_guard lock(genMu_);
    // Another thread has dealt with what this one saw.
    if (knownGen_ != seen || (newPrimary && knownServerChanges_ == changes)) return;
  }
  const bool first = seen.empty() && !newPrimary;
  // The marker is there and this instance sees it for the first time: the
  // state it finds is the state, nothing to put back.
  const bool reassert = !(first && gen);
  std::vector<std::vector<std::string>> commands;
  if (!gen) {
    commands.push_back({"SET", genKey_, newMarker(), "NX"});
    commands.push_back({"GET", genKey_});
  }
  size_t subscriptions = 0, users = 0;
  if (reassert) {
    std::lock_guard lock(keptMu_);
    for (const std::string& name : keptSubscriptions_) {
      commands.push_back({"EVAL", kSubscribeScript, "4", subscribersKey_, seqKey_, tokensKey_,
                          versionKey_, name, kNoLimit});
    }
    subscriptions = keptSubscriptions_.size();
    const auto oldest = options_.clock() - options_.userReassertAge;
    std::vector<std::string> sadd;
    for (auto it = keptUsers_.begin(); it != keptUsers_.end();) {
      if (it->second < oldest) {
        it = keptUsers_.erase(it);
        continue;
      }
      if (sadd.empty()) sadd = {"SADD", onlineKey_};
      sadd.push_back(std::to_string(it->first));
      ++users;
      if (sadd.size() == 2 + kUsersPerCommand) commands.push_back(std::move(sadd)), sadd.clear();
      ++it;
    }
    if (!sadd.empty()) commands.push_back(std::move(sadd));
  }
  std::string marker = gen ? *gen : std::string();
  if (!commands.empty()) {
    base::Result<std::vector<redis::CommandResult>> results = run(commands);
    // Not repaired: the next one to look tries again.
    if (!results) return;
    if (!gen) marker = std::string(textOf((*results)[1]->get()));
  }
  {
    std::lock_guard lock(genMu_);
    knownGen_ = marker;
    knownServerChanges_ = changes;
  }
  {
    std::lock_guard lock(cacheMu_);
    cached_ = false;
  }
  if (first) return;
  losses_.fetch_add(1);
  if (options_.figures) options_.figures->stateLost();
  nflog::Release(
      "notification engine: redis state may have been lost (%v); re-asserted %d "
      "subscriptions and %d online users added here in the last %d s",
      !gen ? "generation marker missing"
           : (*gen != seen ? "generation marker changed" : "a new primary (another run id)"),
      subscriptions, users,
      std::chrono::duration_cast<std::chrono::seconds>(options_.userReassertAge).count());
}

void RedisState::warnAboutSettings() {
  base::Result<std::vector<redis::CommandResult>> ran = run({{"CONFIG", "GET", "maxmemory"},
                                                             {"CONFIG", "GET", "maxmemory-policy"},
                                                             {"CONFIG", "GET", "save"},
                                                             {"CONFIG", "GET", "appendonly"}});
  if (!ran) {
    nflog::Debug("notification engine: cannot read redis settings: %v", ran.error().text());
    return;
  }
  const std::vector<redis::CommandResult>& r = *ran;
  const std::string maxmemory = configValue(r[0]->get());
  const std::string policy = configValue(r[1]->get());
  if (!maxmemory.empty() && maxmemory != "0" && policy.rfind("allkeys-", 0) == 0) {
    nflog::Release(
        "notification engine: redis may evict the engine's keys (maxmemory %v, "
        "maxmemory-policy %v); online users and subscribers would vanish. Use noeviction "
        "(or a volatile-* policy: the engine's keys never expire)",
        maxmemory, policy);
  }
  if (configValue(r[2]->get()).empty() && configValue(r[3]->get()) == "no") {
    nflog::Release(
        "notification engine: redis persists nothing (save \"\", appendonly no): a restart "
        "loses every online user and subscriber; each instance re-asserts what it accepted");
  }
}

base::Error RedisState::addUser(int64_t userId) {
  base::Error err = runOne({"SADD", onlineKey_, std::to_string(userId)}).error();
  if (err) return err;
  std::lock_guard lock(keptMu_);
  const auto now = options_.clock();
  if (keptUsers_.size() >= options_.maxKeptUsers) {
    const auto oldest = now - options_.userReassertAge;
    std::erase_if(keptUsers_, [&](const auto& kv) { return kv.second < oldest; });
  }
  // Full of recent users: this one is not re-asserted after a loss.
  if (keptUsers_.size() < options_.maxKeptUsers || keptUsers_.contains(userId)) {
    keptUsers_[userId] = now;
  }
  return {};
}

base::Error RedisState::removeUser(int64_t userId) {
  // A repair reads what to re-assert and writes it in two steps; held
  // shared here, the removal comes wholly before or after them, never
  // between (which would put the user back just after its SREM).
  std::shared_lock noRepair(repairMu_);
  {
    // Whatever the outcome, the caller wants the user gone: never put back.
    std::lock_guard lock(keptMu_);
    keptUsers_.erase(userId);
  }
  return runOne({"SREM", onlineKey_, std::to_string(userId)}).error();
}

base::Error RedisState::subscribe(const std::string& name, size_t maxSubscribers) {
  base::Result<redis::ReplyPtr> reply =
      runOne({"EVAL", kSubscribeScript, "4", subscribersKey_, seqKey_, tokensKey_, versionKey_,
              name, std::to_string(maxSubscribers)});
  if (!reply) return reply.error();
  if ((*reply)->type != REDIS_REPLY_INTEGER) return unexpected("subscribe");
  if ((*reply)->integer < 0) return subscribersFull(maxSubscribers);
  std::lock_guard lock(keptMu_);
  if (std::find(keptSubscriptions_.begin(), keptSubscriptions_.end(), name) ==
      keptSubscriptions_.end()) {
    keptSubscriptions_.push_back(name);
    if (keptSubscriptions_.size() > options_.maxKeptSubscriptions) {
      keptSubscriptions_.erase(keptSubscriptions_.begin());
    }
  }
  return {};
}

PushPlan RedisState::plan(int64_t userId, bool checkOnline) {
  PushPlan p;
  for (int pass = 0; pass < 2; ++pass) {
    p = PushPlan();
    // The marker, the list's version and the user's presence: one round
    // trip of plain reads (cheaper for Redis than a script), and the
    // deliveries recorded since the last one, when there are any.
    std::vector<std::vector<std::string>> commands = {{"GET", genKey_}, {"GET", versionKey_}};
    if (checkOnline) commands.push_back({"SISMEMBER", onlineKey_, std::to_string(userId)});
    Stamps stamps = pass == 0 ? takeStamps() : Stamps();
    if (!stamps.empty()) commands.push_back(stampCommand(stamps));
    base::Result<std::vector<redis::CommandResult>> ran = run(commands);
    if (!ran) {
      p.error = ran.error();
      restoreStamps(std::move(stamps));
      return p;
    }
    const std::vector<redis::CommandResult>& results = *ran;
    std::optional<std::string> marker;
    if ((*results[0])->type == REDIS_REPLY_STRING) {
      marker = std::string(textOf(results[0]->get()));
    }
    const std::string version = (*results[1])->type == REDIS_REPLY_STRING
                                    ? std::string(textOf(results[1]->get()))
                                    : std::string("0");
    // After a loss, read again what the repair put back.
    if (sawMarker(marker) && pass == 0) continue;
    if (checkOnline) {
      const redisReply* r = results[2]->get();
      if (r->type != REDIS_REPLY_INTEGER) {
        p.error = unexpected("SISMEMBER");
        return p;
      }
      p.online = r->integer == 1;
      if (!p.online) return p;
    }
    {
      std::lock_guard lock(cacheMu_);
      if (cached_ && marker && cacheGen_ == *marker && cacheVersion_ == version) {
        p.subscribers = cache_;
        return p;
      }
    }
    // The list changed since it was cached: read it with its version, in
    // one transaction so that the two belong together.
    base::Result<std::vector<redis::CommandResult>> ranRead =
        run({{"MULTI"},
             {"GET", versionKey_},
             {"ZRANGE", subscribersKey_, "0", "-1", "WITHSCORES"},
             {"HGETALL", tokensKey_},
             {"EXEC"}});
    if (!ranRead) {
      p.error = ranRead.error();
      return p;
    }
    const std::vector<redis::CommandResult>& read = *ranRead;
    const redisReply* exec = read[4]->get();
    if (exec->type != REDIS_REPLY_ARRAY || exec->elements != 3) {
      p.error = unexpected("EXEC");
      return p;
    }
    const redisReply* list = exec->element[1];
    if (list->type != REDIS_REPLY_ARRAY || list->elements % 2 != 0) {
      p.error = unexpected("ZRANGE");
      return p;
    }
    const redisReply* tokenList = exec->element[2];
    if (tokenList->type != REDIS_REPLY_ARRAY || tokenList->elements % 2 != 0) {
      p.error = unexpected("HGETALL");
      return p;
    }
    // A name listed without a token (by an older version) keeps token 0.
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
    if (marker) {
      std::lock_guard lock(cacheMu_);
      cached_ = true;
      cacheGen_ = *marker;
      cacheVersion_ = exec->element[0]->type == REDIS_REPLY_STRING
                          ? std::string(textOf(exec->element[0]))
                          : std::string("0");
      cache_ = p.subscribers;
    }
    return p;
  }
  return p;
}

Removed RedisState::remove(const std::vector<Removal>& gone) {
  Removed r;
  if (gone.empty()) return r;
  // As in removeUser: not between a repair's read and its write.
  std::shared_lock noRepair(repairMu_);
  std::vector<std::string> command{"EVAL",     removeScript(), "4",           subscribersKey_,
                                   tokensKey_, versionKey_,    deliveredKey_, stampNow()};
  for (const Removal& g : gone) {
    command.push_back(g.subscription.name);
    command.push_back(std::to_string(g.subscription.token));
    command.push_back(std::to_string(std::max<int64_t>(0, g.unlessDeliveredWithin.count())));
  }
  base::Result<redis::ReplyPtr> answer = runOne(std::move(command));
  if (!answer) {
    r.error = answer.error();
    return r;
  }
  const redis::ReplyPtr& reply = *answer;
  if (reply->type != REDIS_REPLY_ARRAY || reply->elements != gone.size()) {
    r.error = unexpected("the removal script");
    return r;
  }
  for (size_t i = 0; i < gone.size(); ++i) {
    const redisReply* e = reply->element[i];
    const int64_t v = e->type == REDIS_REPLY_INTEGER ? e->integer : 0;
    r.outcomes.push_back(v == 1   ? RemoveOutcome::Removed
                         : v == 2 ? RemoveOutcome::Reached
                                  : RemoveOutcome::NotListed);
  }
  std::lock_guard lock(keptMu_);
  std::erase_if(keptSubscriptions_, [&](const std::string& name) {
    for (size_t i = 0; i < gone.size(); ++i) {
      if (r.outcomes[i] != RemoveOutcome::Reached && gone[i].subscription.name == name) return true;
    }
    return false;
  });
  return r;
}

void RedisState::recordDeliveries(std::vector<Delivery> deliveries) {
  std::lock_guard lock(stampMu_);
  for (Delivery& d : deliveries) {
    auto it = pendingStamps_.find(d.name);
    if (it != pendingStamps_.end()) {
      it->second = std::max(it->second, d.at);
    } else if (pendingStamps_.size() < options_.maxPendingDeliveries) {
      pendingStamps_.emplace(std::move(d.name), d.at);
    }
  }
}

RedisState::Stamps RedisState::takeStamps() {
  std::lock_guard lock(stampMu_);
  Stamps taken;
  taken.swap(pendingStamps_);
  return taken;
}

void RedisState::restoreStamps(Stamps stamps) {
  if (stamps.empty()) return;
  std::vector<Delivery> again;
  again.reserve(stamps.size());
  for (auto& [name, at] : stamps) again.push_back({name, at});
  recordDeliveries(std::move(again));
}

std::vector<std::string> RedisState::stampCommand(const Stamps& stamps) const {
  // Ages rather than times: the script turns them into times on the shared
  // clock, so no instance's own clock is compared with another's.
  const auto now = options_.clock();
  std::vector<std::string> command{"EVAL",          stampScript(), "2",
                                   subscribersKey_, deliveredKey_, stampNow()};
  command.reserve(command.size() + 2 * stamps.size());
  for (const auto& [name, at] : stamps) {
    command.push_back(name);
    command.push_back(std::to_string(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(now - at).count())));
  }
  return command;
}

std::string RedisState::stampNow() const {
  return options_.stampClockMs ? std::to_string(options_.stampClockMs()) : std::string("-1");
}

namespace {

// The size a SCARD or ZCARD answered.
base::Result<size_t> cardinality(base::Result<redis::ReplyPtr> reply) {
  if (!reply) return reply.error();
  return (*reply)->type == REDIS_REPLY_INTEGER ? size_t((*reply)->integer) : size_t(0);
}

}  // namespace

base::Result<size_t> RedisState::onlineCount() {
  return cardinality(runOne({"SCARD", onlineKey_}));
}

base::Result<size_t> RedisState::subscriberCount() {
  return cardinality(runOne({"ZCARD", subscribersKey_}));
}

EngineReadings engineReadings(const std::shared_ptr<RedisState>& engine) {
  auto count = [](const base::Result<size_t>& c) { return c ? double(*c) : std::nan(""); };
  return {.subscribers = [engine, count] { return count(engine->subscriberCount()); },
          .onlineUsers = [engine, count] { return count(engine->onlineCount()); },
          // Read after the two counts: their outcome is the answer.
          .up = [engine] { return engine->up() ? 1.0 : 0.0; }};
}

std::shared_ptr<redis::Pool> newEnginePool(const std::string& url, const std::string& password,
                                           int64_t db, const std::string& sentinelUser,
                                           const std::string& sentinelPassword,
                                           redis::RedisFigures figures) {
  redis::PoolOptions options;
  options.figures = std::move(figures);
  // Each request thread holds one connection for one round trip; keep
  // enough idle ones that a busy instance does not dial per call.
  options.maxIdle = 64;
  options.connectTimeout = std::chrono::seconds(1);
  options.commandTimeout = std::chrono::milliseconds(2000);
  // The engine logs an outage once; the pool would log every failed dial.
  options.logDialFailures = false;
  // Three failures in a row (a few seconds of a dead or frozen Redis at
  // most): from then on calls fail at once, and one probe at a time finds
  // out when Redis is back.
  options.breakerThreshold = 3;
  options.backoffMin = std::chrono::milliseconds(100);
  options.backoffMax = std::chrono::milliseconds(2000);
  options.readServerId = true;
  redis::DialSettings settings{url, password, db, sentinelUser, sentinelPassword};
  return std::make_shared<redis::Pool>(std::move(settings), options);
}

}  // namespace notification::handler
