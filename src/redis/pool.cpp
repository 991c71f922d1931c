/*
 * Opens hiredis connections, directly or through Sentinels, and shares them through a pool with a
 * circuit breaker. A caller takes a Conn from Pool::get, which hands out an idle context or runs
 * Dial; the Conn runs commands on that context and gives it back through close. Pool and every
 * open Conn share one PoolState, whose mutex guards the idle list, the counters and the breaker,
 * while dials and commands run without it. After each command finish reports to succeeded or
 * failed, and those reports, together with failed dials, open and close the breaker.
 */
#include "redis/pool.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <mutex>

#include "base/host_port.h"
#include "log/log.h"

namespace redis {
namespace {

struct HostPort {
  std::string host;
  int port = 0;
};

// "host:port" or "[v6]:port".
bool splitHostPort(const std::string& address, HostPort& out) {
  // Works on locals, so out is left untouched when the text is refused. Port 0 is refused too, and
  // an empty host becomes 127.0.0.1.
  std::string host, portText;
  uint16_t port = 0;
  if (!base::splitHostPort(address, host, portText) || !base::parsePort(portText, port) ||
      port == 0) {
    return false;
  }
  out.port = port;
  out.host = host.empty() ? "127.0.0.1" : host;
  return true;
}

// Arguments in the form redisCommandArgv takes; views into the originals.
struct Argv {
  // ptrs[i] and lens[i] describe the same argument. Nothing is copied, so the strings must outlive
  // the call that uses them.
  std::vector<const char*> ptrs;
  std::vector<size_t> lens;
};

template <class Range>
Argv toArgv(const Range& args) {
  Argv a;
  for (const auto& arg : args) {
    a.ptrs.push_back(arg.data());
    a.lens.push_back(arg.size());
  }
  return a;
}

// Runs one command on a bare context during a dial, outside the pool's accounting. The result is
// null when the connection failed, so callers pass it to replyError before reading it.
ReplyPtr command(redisContext* c, std::initializer_list<std::string_view> args) {
  Argv a = toArgv(args);
  return ReplyPtr(static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(a.ptrs.size()), a.ptrs.data(), a.lens.data())));
}

using SteadyClock = std::chrono::steady_clock;

// Error replies whose code says this server cannot serve the connection now.
bool unavailableCode(std::string_view text) {
  // The code is the first word: "LOADING Redis is loading" gives "LOADING". Without a space find
  // returns npos and the whole text is compared.
  std::string_view code = text.substr(0, text.find(' '));
  return code == "READONLY" || code == "LOADING" || code == "MASTERDOWN" || code == "NOREPLICAS";
}

bool unavailableReply(const ReplyPtr& reply) {
  return reply && reply->type == REDIS_REPLY_ERROR &&
         unavailableCode(std::string_view(reply->str, reply->len));
}

// The socket's time limit ran out (SO_RCVTIMEO / SO_SNDTIMEO).
bool timedOut(const redisContext* c) {
  // Must run right after the failed call, while errno still belongs to it. The comparison with
  // errstr also recognises a timeout from the text hiredis kept in the context, should errno have
  // changed since.
  if (c->err != REDIS_ERR_IO) return false;
  return errno == EAGAIN || errno == EWOULDBLOCK ||
         std::strcmp(c->errstr, std::strerror(EAGAIN)) == 0 ||
         std::strcmp(c->errstr, std::strerror(EWOULDBLOCK)) == 0;
}

constexpr std::string_view kOutcomeUnknown =
    "redis: no reply in time; the command may or may not have run (outcome unknown)";

// The error a command came back with, if any.
base::Error replyError(redisContext* c, const ReplyPtr& reply) {
  // No reply means the connection failed. A timeout becomes Deadline, because the command may have
  // reached the server; anything else becomes Disconnected, with the context's own text when it
  // has one.
  if (!reply) {
    if (timedOut(c)) return base::Error::deadline(std::string(kOutcomeUnknown));
    return base::Error::disconnected(c->errstr[0] ? c->errstr : "redis: no reply");
  }
  if (reply->type == REDIS_REPLY_ERROR) {
    std::string text(reply->str, reply->len);
    // These codes arrive over a working connection, yet are reported as Disconnected so that
    // callers drop it and dial again. Other error replies stay Service errors and leave the
    // connection usable.
    if (unavailableCode(text)) return base::Error::disconnected(std::move(text));
    return base::Error::service(std::move(text));
  }
  return {};
}

// Splits into whole seconds and the remainder in microseconds: 1500 ms gives tv_sec 1 and tv_usec
// 500000.
timeval toTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<decltype(tv.tv_usec)>((d.count() % 1000) * 1000);
  return tv;
}

// `limit` (0: none) shortened to what is left before `deadline`; 0 with
// `passed` set when nothing is left.
std::chrono::milliseconds bounded(std::chrono::milliseconds limit, Deadline deadline,
                                  bool& passed) {
  passed = false;
  if (!deadline) return limit;
  // Rounds up, so 0.3 ms left counts as 1 ms and not as nothing left.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
  if (left.count() <= 0) {
    passed = true;
    return std::chrono::milliseconds(0);
  }
  // A limit of 0 means none, so it must not win the minimum: with 200 ms left, limits of 0, 500
  // and 100 give 200, 200 and 100.
  return limit.count() > 0 ? std::min(limit, left) : left;
}

// This text is also a marker: PoolState::get compares a dial's error with it to tell a deadline
// that ran out beforehand from a failure of the server. Changing the wording in one place only
// would break that.
constexpr std::string_view kNotSentText =
    "redis: the caller's deadline passed before the command was sent";

base::Error deadlinePassed() {
  // Nothing was sent: the outcome is known (nothing happened).
  return base::Error::deadline(std::string(kNotSentText));
}

// Connects within the connect timeout and the deadline; the socket then has
// the command timeout, shortened to the deadline. The context is the
// caller's to free.
base::Result<redisContext*> connectTcp(const std::string& address,
                                       std::chrono::seconds connectTimeout,
                                       std::chrono::milliseconds commandTimeout,
                                       Deadline deadline) {
  HostPort hp;
  if (!splitHostPort(address, hp)) {
    return base::Error::failed("dial tcp " + address + ": missing or invalid port");
  }
  bool passed = false;
  // Both limits are cut to the deadline before the socket is opened, so a deadline already passed
  // costs no network traffic.
  std::chrono::milliseconds connectLimit = bounded(connectTimeout, deadline, passed);
  if (passed) return deadlinePassed();
  commandTimeout = bounded(commandTimeout, deadline, passed);
  if (passed) return deadlinePassed();
  timeval tv = toTimeval(connectLimit);
  redisContext* c = redisConnectWithTimeout(hp.host.c_str(), hp.port, tv);
  if (c == nullptr || c->err) {
    // The message is built before redisFree because errstr lives inside the context. A null
    // context means hiredis could not allocate one.
    base::Error err =
        base::Error::disconnected("dial tcp " + address + ": " + (c ? c->errstr : "out of memory"));
    if (c) redisFree(c);
    return err;
  }
  if (commandTimeout.count() > 0) redisSetTimeout(c, toTimeval(commandTimeout));
  return c;
}

// The view points into the reply and is valid only as long as it. A null reply or one of another
// type, an error or nil included, gives an empty view.
std::string_view replyText(const redisReply* r) {
  return r && (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS)
             ? std::string_view(r->str, r->len)
             : std::string_view();
}

// The primary's address as the first Sentinel that knows it tells.
base::Result<std::string> locatePrimary(const ServerAddress& settings, const DialSettings& dial,
                                        std::chrono::seconds connectTimeout,
                                        std::chrono::milliseconds commandTimeout,
                                        Deadline deadline) {
  // Returned as it stands when the list is empty; otherwise each Sentinel that fails replaces it,
  // so the caller sees the last failure.
  base::Error last = base::Error::disconnected("redis: no sentinel configured");
  for (const std::string& sentinel : settings.sentinels) {
    base::Result<redisContext*> connected =
        connectTcp(sentinel, connectTimeout, commandTimeout, deadline);
    if (!connected) {
      last = connected.error();
      // A Deadline from connectTcp means the caller's time is up, and the remaining Sentinels
      // would meet the same end. Other failures move on to the next one.
      if (last.kind() == base::Error::Kind::Deadline) break;
      continue;
    }
    redisContext* context = *connected;
    if (!dial.sentinelPassword.empty()) {
      ReplyPtr auth = dial.sentinelUser.empty()
                          ? command(context, {"AUTH", dial.sentinelPassword})
                          : command(context, {"AUTH", dial.sentinelUser, dial.sentinelPassword});
      if (base::Error err = replyError(context, auth)) {
        redisFree(context);
        // Recorded as Disconnected whatever the reason, and the next Sentinel is asked, since
        // another one may accept the credentials.
        last = base::Error::disconnected("sentinel " + sentinel + ": " + err.text());
        continue;
      }
    }
    ReplyPtr reply =
        command(context, {"SENTINEL", "get-master-addr-by-name", settings.primaryName});
    base::Error err = replyError(context, reply);
    // replyError needs the context, so it comes first. The reply is a separate allocation owned by
    // ReplyPtr and stays readable after the context is freed.
    redisFree(context);
    if (err) {
      last = err;
      continue;
    }
    // A Sentinel that knows the name answers with two elements, host and port; for an unknown name
    // the reply is nil.
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2) {
      last = base::Error::disconnected("sentinel " + sentinel + " does not know primary " +
                                       settings.primaryName);
      continue;
    }
    std::string host(replyText(reply->element[0]));
    std::string port(replyText(reply->element[1]));
    return base::joinHostPort(host, port);
  }
  return last;
}

}  // namespace

base::Result<ServerAddress> ParseServerUrl(const std::string& url) {
  constexpr std::string_view kScheme = "sentinel://";
  ServerAddress address;
  if (url.compare(0, kScheme.size(), kScheme) != 0) {
    HostPort hp;
    if (!splitHostPort(url, hp)) {
      return base::Error::failed("redis address \"" + url +
                                 "\" is neither host:port nor sentinel://host:port,.../name");
    }
    // Keeps the text as given, not the parsed parts; connectTcp splits it again when dialling. The
    // parse above only checks it early.
    address.host = url;
    return address;
  }
  std::string_view rest = std::string_view(url).substr(kScheme.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash + 1 == rest.size() ||
      rest.find('/', slash + 1) != std::string_view::npos) {
    return base::Error::failed("sentinel address " + url +
                               " names no primary (sentinel://host:port,.../name)");
  }
  address.primaryName = std::string(rest.substr(slash + 1));
  std::string_view hosts = rest.substr(0, slash);
  while (true) {
    size_t comma = hosts.find(',');
    // For the last host comma is npos, and substr then takes all that remains. One bad entry fails
    // the whole address.
    std::string one(hosts.substr(0, comma));
    HostPort hp;
    if (!splitHostPort(one, hp)) {
      return base::Error::failed("sentinel address " + url + ": \"" + one + "\" is not host:port");
    }
    address.sentinels.push_back(one);
    if (comma == std::string_view::npos) break;
    hosts.remove_prefix(comma + 1);
  }
  return address;
}

// The run_id line of INFO server; empty when not there.
std::string runId(const redisReply* info) {
  std::string_view text = replyText(info);
  constexpr std::string_view kKey = "run_id:";
  size_t at = text.find(kKey);
  if (at == std::string_view::npos) return {};
  text.remove_prefix(at + kKey.size());
  // Cuts at the line end: "run_id:abc" followed by CR LF gives "abc".
  return std::string(text.substr(0, text.find_first_of("\r\n")));
}

base::Result<Dialed> Dial(const DialSettings& settings, std::chrono::seconds connectTimeout,
                          std::chrono::milliseconds commandTimeout, bool logFailures,
                          Deadline deadline, bool readServerId) {
  auto release = [logFailures](const char* format, const auto&... args) {
    if (logFailures) nflog::Release(format, args...);
  };
  // The address is parsed and the Sentinels are asked on each dial, so a new connection follows
  // the primary after a failover.
  base::Result<ServerAddress> parsed = ParseServerUrl(settings.host);
  if (!parsed) {
    release("redis.Dial failed %v", parsed.error().text());
    return parsed.error();
  }
  const ServerAddress& target = *parsed;
  std::string address = target.host;
  if (!target.sentinels.empty()) {
    base::Result<std::string> primary =
        locatePrimary(target, settings, connectTimeout, commandTimeout, deadline);
    if (!primary) {
      release("redis.Dial failed %v", primary.error().text());
      return primary.error();
    }
    address = std::move(*primary);
  }
  base::Result<redisContext*> connected =
      connectTcp(address, connectTimeout, commandTimeout, deadline);
  if (!connected) {
    release("redis.Dial failed %v", connected.error().text());
    return connected.error();
  }
  // From here on c is owned by this function, and each failing return must free it. AUTH comes
  // first because a server with a password refuses the other commands until then.
  redisContext* c = *connected;
  if (!settings.password.empty()) {
    ReplyPtr reply = command(c, {"AUTH", settings.password});
    if (base::Error err = replyError(c, reply)) {
      redisFree(c);
      release("connect redis invalid password");
      return err;
    }
  }
  if (settings.db > 0) {
    // A failed SELECT would leave the connection on database 0, where its
    // writes would land unnoticed, so it fails the dial.
    std::string db = std::to_string(settings.db);
    ReplyPtr reply = command(c, {"SELECT", db});
    if (base::Error err = replyError(c, reply)) {
      redisFree(c);
      release("redis select db %d failed %v", settings.db, err.text());
      return err;
    }
  }
  if (!target.sentinels.empty()) {
    // Just after a failover a Sentinel may still name the old primary, now a
    // replica; writes there would fail, so the dial does.
    ReplyPtr role = command(c, {"ROLE"});
    base::Error err = replyError(c, role);
    if (!err && (role->type != REDIS_REPLY_ARRAY || role->elements == 0 ||
                 replyText(role->element[0]) != "master")) {
      err = base::Error::disconnected("redis " + address + " is not the primary " +
                                      target.primaryName + " yet");
    }
    if (err) {
      redisFree(c);
      release("redis.Dial failed %v", err.text());
      return err;
    }
  }
  Dialed dialed{c, address, {}};
  if (readServerId) {
    ReplyPtr info = command(c, {"INFO", "server"});
    // Only a missing reply fails the dial, because the connection is then unusable. An error reply
    // passes through and leaves serverId empty.
    if (!info) {
      base::Error err = replyError(c, info);
      redisFree(c);
      release("redis.Dial failed %v", err.text());
      return err;
    }
    // A server that hides INFO still serves; only its restarts go unseen.
    dialed.serverId = runId(info.get());
  }
  // The deadline shortened the limit for the dial only.
  if (deadline) redisSetTimeout(c, toTimeval(commandTimeout));
  return dialed;
}

class PoolState : public std::enable_shared_from_this<PoolState> {
 public:
  PoolState(DialSettings settings, PoolOptions options)
      : settings_(std::move(settings)), options_(std::move(options)) {
    if (!options_.clock) options_.clock = [] { return std::chrono::steady_clock::now(); };
  }

  // Only idle contexts are left to free: each Conn that is still open holds a shared_ptr to this
  // object and keeps it alive.
  ~PoolState() {
    for (Idle& i : idle_) redisFree(i.context);
  }

  base::Result<Conn> get(Deadline deadline, bool fresh) {
    // Deadlines are measured on the real steady clock, while idle expiry and the breaker below
    // follow options_.clock, which may be replaced.
    if (deadline && *deadline <= SteadyClock::now()) return deadlinePassed();
    std::vector<redisContext*> stale;
    bool probe = false;
    {
      std::lock_guard lock(mu_);
      auto now = options_.clock();
      // Oldest at the back.
      while (!idle_.empty() && idle_.back().since + options_.idleTimeout <= now) {
        stale.push_back(idle_.back().context);
        idle_.pop_back();
        --active_;
      }
      if (breakerOpenLocked()) {
        // Refuses while another caller's probe is under way or the back-off has not run out.
        if (probing_ || now < nextProbe_) {
          freeAll(stale);
          return base::Error::disconnected(
              "redis: not tried: " + std::to_string(failures_) +
              " failures in a row opened the circuit breaker; it closes when a "
              "probe gets an answer");
        }
        // This caller is the probe, on a new connection: the idle ones were
        // dropped when the breaker opened.
        probing_ = true;
        probe = true;
      }
      if (!probe && !fresh && !idle_.empty()) {
        redisContext* c = idle_.front().context;
        idle_.pop_front();
        freeAll(stale);
        return Conn(shared_from_this(), c);
      }
      if (active_ >= options_.maxActive) {
        // A caller chosen as the probe cannot dial now, so it gives up the role; otherwise
        // probing_ would stay set and block later probes.
        probing_ = false;
        freeAll(stale);
        return base::Error::overloaded("redis: connection pool exhausted");
      }
      // The slot is taken before the lock is released, so callers dialling at the same time cannot
      // exceed maxActive together. A failed dial gives it back.
      ++active_;
      ++dials_;
    }
    freeAll(stale);
    base::Result<Dialed> dialed = Dial(settings_, options_.connectTimeout, options_.commandTimeout,
                                       options_.logDialFailures, deadline, options_.readServerId);
    if (!dialed) {
      {
        std::lock_guard lock(mu_);
        --active_;
      }
      // A deadline too short to dial says nothing about the server.
      if (dialed.error().text() != kNotSentText) {
        // Takes the lock itself, so it must be called outside the block above. It also ends the
        // probe, which the other branch has to do by hand.
        failed();
      } else {
        std::lock_guard lock(mu_);
        if (probe) probing_ = false;
      }
      return dialed.error();
    }
    {
      std::lock_guard lock(mu_);
      if (!dialed->serverId.empty()) {
        // The first id only sets the baseline: dials that meet a, a, b count one change. Dials
        // without an id leave the remembered one alone.
        if (!serverId_.empty() && serverId_ != dialed->serverId) ++serverChanges_;
        serverId_ = dialed->serverId;
      }
      // Lets put recognise a probe that comes back before any command decided its fate; succeeded
      // and failed clear it.
      if (probe) probeContext_ = dialed->context;
    }
    return Conn(shared_from_this(), dialed->context);
  }

  // Called by Conn::close, and takes ownership of c: it is either listed as idle or freed.
  // dropIdle matters only together with broken.
  void put(redisContext* c, bool broken, bool dropIdle) {
    std::vector<redisContext*> drop;
    {
      std::lock_guard lock(mu_);
      if (c == probeContext_) {
        // A probe given back without a command proved nothing.
        probeContext_ = nullptr;
        probing_ = false;
      }
      if (broken) {
        // Only this one: a timeout or a reset of one connection says little
        // about the others, and dropping them all would make every thread
        // dial an already slow server.
        drop.push_back(c);
        --active_;
        if (dropIdle) takeIdleLocked(drop);
      } else {
        idle_.push_front({c, options_.clock()});
        // The one dropped is the oldest, at the back. With maxIdle 0 that is the connection just
        // returned, so nothing is kept.
        if (idle_.size() > options_.maxIdle) {
          drop.push_back(idle_.back().context);
          idle_.pop_back();
          --active_;
        }
      }
    }
    freeAll(drop);
  }

  // A command got its reply: the server answers.
  void succeeded() {
    // Spares the lock on the usual path, when there are no failures to clear. The atomic copy is
    // only a hint; failures_ itself changes under the mutex.
    if (failuresSeen_.load(std::memory_order_relaxed) == 0) return;
    std::lock_guard lock(mu_);
    failures_ = 0;
    failuresSeen_.store(0, std::memory_order_relaxed);
    backoff_ = std::chrono::milliseconds(0);
    probing_ = false;
    probeContext_ = nullptr;
  }

  // A dial failed, or a command got no reply.
  void failed() {
    std::vector<redisContext*> drop;
    {
      std::lock_guard lock(mu_);
      ++failures_;
      failuresSeen_.store(failures_, std::memory_order_relaxed);
      probing_ = false;
      probeContext_ = nullptr;
      if (breakerOpenLocked()) {
        // Equality holds only at the failure that opens the breaker; later ones double the wait.
        // With threshold 3, 100 ms and 5000 ms, failure 3 waits 100 ms, failure 4 waits 200,
        // failure 5 waits 400, and so on until 5000 caps it.
        if (failures_ == options_.breakerThreshold) {
          // Opens: the idle connections lead to the failing server.
          takeIdleLocked(drop);
          backoff_ = options_.backoffMin;
        } else {
          backoff_ = std::min(backoff_ * 2, options_.backoffMax);
        }
        nextProbe_ = options_.clock() + backoff_;
      }
    }
    freeAll(drop);
  }

  Pool::Stats stats() const {
    // One lock for all the values, so the numbers in a snapshot belong to the same moment.
    std::lock_guard lock(mu_);
    return {active_, idle_.size(), dials_, breakerOpenLocked(), serverChanges_};
  }

  const DialSettings& settings() const { return settings_; }
  const PoolOptions& options() const { return options_; }

 private:
  struct Idle {
    redisContext* context;
    std::chrono::steady_clock::time_point since;
  };

  // The caller must hold mu_, as for the other method ending in Locked.
  bool breakerOpenLocked() const {
    return options_.breakerThreshold > 0 && failures_ >= options_.breakerThreshold;
  }

  // Gives the contexts to the caller, who must free them, and lowers active_ by their number. The
  // count must be taken before clear.
  void takeIdleLocked(std::vector<redisContext*>& into) {
    for (Idle& i : idle_) into.push_back(i.context);
    active_ -= idle_.size();
    idle_.clear();
  }

  static void freeAll(const std::vector<redisContext*>& contexts) {
    for (redisContext* c : contexts) redisFree(c);
  }

  const DialSettings settings_;
  // Read without the lock by each Conn, so it must not change once the constructor has filled in
  // the clock.
  PoolOptions options_;
  mutable std::mutex mu_;
  std::deque<Idle> idle_;  // most recently returned first
  // Counts idle connections, taken ones and dials under way; it is what maxActive limits.
  size_t active_ = 0;
  uint64_t dials_ = 0;
  // The breaker.
  size_t failures_ = 0;                   // in a row
  std::atomic<size_t> failuresSeen_{0};   // failures_, read without the lock
  bool probing_ = false;                  // a probe is under way
  redisContext* probeContext_ = nullptr;  // its connection, once dialled
  std::chrono::milliseconds backoff_{0};
  std::chrono::steady_clock::time_point nextProbe_{};
  // The run id the last dial met.
  std::string serverId_;
  uint64_t serverChanges_ = 0;
};

Conn::Conn(std::shared_ptr<PoolState> pool, redisContext* context)
    : pool_(std::move(pool)), context_(context) {}

Conn::Conn(Conn&& other) noexcept
    : pool_(std::move(other.pool_)),
      context_(other.context_),
      broken_(other.broken_),
      dropIdle_(other.dropIdle_) {
  // Without this both objects would give the same context back to the pool.
  other.context_ = nullptr;
}

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    // The connection held so far goes back to its pool before it is overwritten; otherwise it
    // would leak along with its slot in active_.
    close();
    pool_ = std::move(other.pool_);
    context_ = other.context_;
    broken_ = other.broken_;
    dropIdle_ = other.dropIdle_;
    other.context_ = nullptr;
  }
  return *this;
}

Conn::~Conn() {
  close();
}

void Conn::close() {
  // Makes a second call, or a call on an empty or moved-from Conn, harmless.
  if (context_ == nullptr) return;
  pool_->put(context_, broken_ || context_->err != 0, dropIdle_);
  context_ = nullptr;
  // Comes after put because this may be the last reference to the pool's state, when the Pool
  // itself is already gone.
  pool_.reset();
}

base::Error Conn::limitTo(Deadline deadline) {
  if (!deadline) return {};
  const std::chrono::milliseconds limit = pool_->options().commandTimeout;
  bool passed = false;
  std::chrono::milliseconds left = bounded(limit, deadline, passed);
  if (passed) return deadlinePassed();
  // Touches the socket only when the deadline is the tighter bound. With a pool limit of 500 ms,
  // 200 ms left sets 200, while 800 ms left changes nothing; with no pool limit, what is left is
  // always set.
  if (limit.count() == 0 || left < limit) {
    redisSetTimeout(context_, toTimeval(left));
    shortened_ = true;
  }
  return {};
}

void Conn::finish(const base::Error& error, bool gotReply) {
  // A context with an error is going to be dropped, so its limit is not worth restoring.
  if (shortened_ && context_->err == 0) {
    redisSetTimeout(context_, toTimeval(pool_->options().commandTimeout));
  }
  shortened_ = false;
  // Any reply counts as a sign of life, even an error reply, and resets the breaker. Only an error
  // without a reply counts as a failure.
  if (gotReply) {
    pool_->succeeded();
  } else if (error) {
    pool_->failed();
  }
}

CommandResult Conn::run(int argc, const char** argv, const size_t* lens, Deadline deadline) {
  if (context_ == nullptr) return base::Error::failed("redis: connection closed");
  base::Error err = limitTo(deadline);
  if (err) return err;
  ReplyPtr reply(static_cast<redisReply*>(redisCommandArgv(context_, argc, argv, lens)));
  err = replyError(context_, reply);
  // Without a reply the connection's state is unknown; it must not be reused.
  if (!reply || err.kind() == base::Error::Kind::Disconnected) broken_ = true;
  // This server cannot serve now, and the idle connections lead to it too; put drops them along
  // with this one.
  if (unavailableReply(reply)) dropIdle_ = true;
  finish(err, reply != nullptr);
  if (argc > 0) pool_->options().figures.command(std::string_view(argv[0], lens[0]), !err);
  if (err) return err;
  return reply;
}

std::vector<CommandResult> Conn::pipeline(const std::vector<std::vector<std::string>>& commands,
                                          Deadline deadline) {
  std::vector<CommandResult> results;
  results.reserve(commands.size());
  base::Error notSent;
  if (context_ == nullptr) notSent = base::Error::failed("redis: connection closed");
  if (!notSent) notSent = limitTo(deadline);
  if (notSent) {
    for (size_t i = 0; i < commands.size(); ++i) results.emplace_back(notSent);
    return results;
  }
  for (const auto& args : commands) {
    Argv a = toArgv(args);
    // Only adds the command to hiredis's output buffer. The first redisGetReply below sends the
    // whole buffer and then reads.
    redisAppendCommandArgv(context_, static_cast<int>(a.ptrs.size()), a.ptrs.data(), a.lens.data());
  }
  // The first connection failure of the batch, repeated for each later command. An error reply
  // does not set it, as the replies after it can still be read.
  base::Error lost;
  for (size_t i = 0; i < commands.size(); ++i) {
    void* raw = nullptr;
    ReplyPtr reply;
    // Once the context has an error no more reads are tried, so the commands left do not each wait
    // for another timeout.
    if (context_->err == 0 && redisGetReply(context_, &raw) == REDIS_OK) {
      reply.reset(static_cast<redisReply*>(raw));
    }
    base::Error err = replyError(context_, reply);
    if (!reply && !lost) lost = err;
    // After a timeout the rest carry it too: unknown, not failed.
    if (!reply && lost) err = lost;
    if (!reply || err.kind() == base::Error::Kind::Disconnected) broken_ = true;
    if (unavailableReply(reply)) dropIdle_ = true;
    if (!commands[i].empty()) pool_->options().figures.command(commands[i].front(), !err);
    if (err) {
      results.emplace_back(std::move(err));
    } else {
      results.emplace_back(std::move(reply));
    }
  }
  // Reports once for the whole batch: one lost connection is one failure to the breaker, however
  // many commands it took with it.
  finish(lost, !lost);
  return results;
}

CommandResult Conn::command(std::initializer_list<std::string_view> args, Deadline deadline) {
  Argv a = toArgv(args);
  return run(static_cast<int>(a.ptrs.size()), a.ptrs.data(), a.lens.data(), deadline);
}

CommandResult Conn::command(const std::vector<std::string>& args, Deadline deadline) {
  Argv a = toArgv(args);
  return run(static_cast<int>(a.ptrs.size()), a.ptrs.data(), a.lens.data(), deadline);
}

// The state is shared rather than owned outright, so a Conn may outlive the Pool it came from.
Pool::Pool(DialSettings settings, PoolOptions options)
    : state_(std::make_shared<PoolState>(std::move(settings), std::move(options))) {}

Pool::~Pool() = default;

base::Result<Conn> Pool::get(Deadline deadline, bool fresh) {
  return state_->get(deadline, fresh);
}
Pool::Stats Pool::stats() const {
  return state_->stats();
}
const PoolOptions& Pool::options() const {
  return state_->options();
}
const DialSettings& Pool::settings() const {
  return state_->settings();
}

}  // namespace redis
