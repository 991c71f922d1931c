#include "redis/pool.h"

#include <atomic>
#include <charconv>
#include <deque>
#include <mutex>

#include "log/log.h"

namespace redis {

std::string REDIS_HOST;
std::string REDIS_PASSWORD;
int64_t REDIS_DB = 0;

namespace {

constexpr std::string_view kPasswordMask = "******";

struct HostPort {
  std::string host;
  int port = 0;
};

// "host:port" or "[v6]:port".
bool splitHostPort(const std::string& address, HostPort& out) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string_view port = std::string_view(address).substr(colon + 1);
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
  if (ec != std::errc() || end != port.data() + port.size() || out.port <= 0 || out.port > 65535) {
    return false;
  }
  out.host = host.empty() ? "127.0.0.1" : host;
  return true;
}

// Arguments in the form redisCommandArgv takes; views into the originals.
struct Argv {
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

ReplyPtr command(redisContext* c, std::initializer_list<std::string_view> args) {
  Argv a = toArgv(args);
  return ReplyPtr(static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(a.ptrs.size()), a.ptrs.data(), a.lens.data())));
}

// The error a command came back with, if any.
rpc::Error replyError(redisContext* c, const ReplyPtr& reply) {
  if (!reply) return rpc::Error::disconnected(c->errstr[0] ? c->errstr : "redis: no reply");
  if (reply->type == REDIS_REPLY_ERROR) {
    return rpc::Error::service(std::string(reply->str, reply->len));
  }
  return {};
}

}  // namespace

DialResult Dial(const DialSettings& settings, std::chrono::seconds connectTimeout) {
  HostPort hp;
  if (!splitHostPort(settings.host, hp)) {
    rpc::Error err = rpc::Error::failed("dial tcp " + settings.host + ": missing or invalid port");
    nflog::Release("redis.Dial failed %v", err.text());
    return {nullptr, err};
  }
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(connectTimeout.count());
  redisContext* c = redisConnectWithTimeout(hp.host.c_str(), hp.port, tv);
  if (c == nullptr || c->err) {
    rpc::Error err = rpc::Error::disconnected("dial tcp " + settings.host + ": " +
                                              (c ? c->errstr : "out of memory"));
    if (c) redisFree(c);
    nflog::Release("redis.Dial failed %v", err.text());
    return {nullptr, err};
  }
  if (!settings.password.empty()) {
    ReplyPtr reply = command(c, {"AUTH", settings.password});
    if (rpc::Error err = replyError(c, reply)) {
      redisFree(c);
      nflog::Release("connect redis invalid password");
      return {nullptr, err};
    }
  }
  if (settings.db > 0) {
    // A failed SELECT would leave the connection on database 0, where its
    // writes would land unnoticed, so it fails the dial.
    std::string db = std::to_string(settings.db);
    ReplyPtr reply = command(c, {"SELECT", db});
    if (rpc::Error err = replyError(c, reply)) {
      redisFree(c);
      nflog::Release("redis select db %d failed %v", settings.db, err.text());
      return {nullptr, err};
    }
  }
  return {c, {}};
}

class PoolState : public std::enable_shared_from_this<PoolState> {
 public:
  PoolState(DialSettings settings, PoolOptions options)
      : settings_(std::move(settings)), options_(std::move(options)) {
    if (!options_.clock) options_.clock = [] { return std::chrono::steady_clock::now(); };
  }

  ~PoolState() {
    for (Idle& i : idle_) redisFree(i.context);
  }

  GetResult get() {
    std::vector<redisContext*> stale;
    {
      std::lock_guard lock(mu_);
      auto now = options_.clock();
      // Oldest at the back.
      while (!idle_.empty() && idle_.back().since + options_.idleTimeout <= now) {
        stale.push_back(idle_.back().context);
        idle_.pop_back();
        --active_;
      }
      if (!idle_.empty()) {
        redisContext* c = idle_.front().context;
        idle_.pop_front();
        freeAll(stale);
        return {Conn(shared_from_this(), c), {}};
      }
      if (active_ >= options_.maxActive) {
        freeAll(stale);
        return {Conn(), rpc::Error::overloaded("redis: connection pool exhausted")};
      }
      ++active_;
    }
    freeAll(stale);
    DialResult dialed = Dial(settings_, options_.connectTimeout);
    if (dialed.error) {
      std::lock_guard lock(mu_);
      --active_;
      return {Conn(), dialed.error};
    }
    return {Conn(shared_from_this(), dialed.context), {}};
  }

  void put(redisContext* c, bool broken) {
    redisContext* drop = nullptr;
    {
      std::lock_guard lock(mu_);
      if (broken) {
        drop = c;
        --active_;
      } else {
        idle_.push_front({c, options_.clock()});
        if (idle_.size() > options_.maxIdle) {
          drop = idle_.back().context;
          idle_.pop_back();
          --active_;
        }
      }
    }
    if (drop) redisFree(drop);
  }

  Pool::Stats stats() const {
    std::lock_guard lock(mu_);
    return {active_, idle_.size()};
  }

  const DialSettings& settings() const { return settings_; }
  const PoolOptions& options() const { return options_; }

 private:
  struct Idle {
    redisContext* context;
    std::chrono::steady_clock::time_point since;
  };

  static void freeAll(const std::vector<redisContext*>& contexts) {
    for (redisContext* c : contexts) redisFree(c);
  }

  const DialSettings settings_;
  PoolOptions options_;
  mutable std::mutex mu_;
  std::deque<Idle> idle_;  // most recently returned first
  size_t active_ = 0;
};

Conn::Conn(std::shared_ptr<PoolState> pool, redisContext* context)
    : pool_(std::move(pool)), context_(context) {}

Conn::Conn(Conn&& other) noexcept
    : pool_(std::move(other.pool_)), context_(other.context_), broken_(other.broken_) {
  other.context_ = nullptr;
}

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    Close();
    pool_ = std::move(other.pool_);
    context_ = other.context_;
    broken_ = other.broken_;
    other.context_ = nullptr;
  }
  return *this;
}

Conn::~Conn() {
  Close();
}

void Conn::Close() {
  if (context_ == nullptr) return;
  pool_->put(context_, broken_ || context_->err != 0);
  context_ = nullptr;
  pool_.reset();
}

CommandResult Conn::run(int argc, const char** argv, const size_t* lens) {
  if (context_ == nullptr) return {nullptr, rpc::Error::failed("redis: connection closed")};
  ReplyPtr reply(static_cast<redisReply*>(redisCommandArgv(context_, argc, argv, lens)));
  rpc::Error err = replyError(context_, reply);
  // Without a reply the connection's state is unknown; it must not be reused.
  if (!reply) broken_ = true;
  return {std::move(reply), err};
}

CommandResult Conn::Command(std::initializer_list<std::string_view> args) {
  Argv a = toArgv(args);
  return run(static_cast<int>(a.ptrs.size()), a.ptrs.data(), a.lens.data());
}

CommandResult Conn::Command(const std::vector<std::string>& args) {
  Argv a = toArgv(args);
  return run(static_cast<int>(a.ptrs.size()), a.ptrs.data(), a.lens.data());
}

Pool::Pool(DialSettings settings, PoolOptions options)
    : state_(std::make_shared<PoolState>(std::move(settings), std::move(options))) {}

Pool::~Pool() = default;

GetResult Pool::Get() {
  return state_->get();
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

namespace {

std::mutex gInitLock;
std::atomic<Pool*> gPool{nullptr};

}  // namespace

void InitPool(const std::string& serverUrl, const std::string& password, int64_t db) {
  std::lock_guard lock(gInitLock);
  if (gPool.load() != nullptr) {
    nflog::Release("redis.InitPool already inited");
    return;
  }
  nflog::Release("redis.InitPool %v,%v,%d", serverUrl, kPasswordMask, db);
  REDIS_HOST = serverUrl;
  REDIS_DB = db;
  REDIS_PASSWORD = password;
  // Lives as long as the process: connections may be taken until the end.
  gPool.store(new Pool(DialSettings{serverUrl, password, db}));
}

Pool* RedisClient() {
  return gPool.load();
}

}  // namespace redis
