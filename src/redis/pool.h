// A pool of Redis connections, built by its user (the Redis engine).
//
// Building it only records the settings: no connection is opened until one
// is taken with get, so an unreachable server or a wrong password shows
// then, as get's error and a log line.
//
//   redis::Pool pool(redis::DialSettings{"127.0.0.1:6379", password, 2});
//   base::Result<redis::Conn> got = pool.get();
//   if (!got) ...;
//   redis::CommandResult r = got->command({"GET", "key"});
//   // *got goes back to the pool when it goes out of scope.
#pragma once

#include <hiredis/hiredis.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "redis/redis_figures.h"

namespace redis {

// What log lines write in place of a password.
inline constexpr char kPasswordMask[] = "******";

// How the dial procedure reaches the server.
struct DialSettings {
  std::string host;      // "host:port", or a Sentinel address (ParseServerUrl)
  std::string password;  // empty: no AUTH
  int64_t db = 0;        // > 0: SELECT db
  // For the Sentinels of a Sentinel address: AUTH [user] password on each
  // Sentinel connection when the password is set.
  std::string sentinelUser{};
  std::string sentinelPassword{};
};

// When the caller stops waiting; empty: no limit but the pool's own.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// A server address: "host:port", or
// "sentinel://host:port[,host:port...]/primaryname" for a primary watched by
// Sentinels, which each dial then asks, in order, where the primary is.
struct ServerAddress {
  std::string host;                    // set for "host:port"
  std::vector<std::string> sentinels;  // set for a Sentinel address
  std::string primaryName;
};
// Fails (kind Failed) naming what is wrong with the text.
base::Result<ServerAddress> ParseServerUrl(const std::string& url);

using Clock = std::function<std::chrono::steady_clock::time_point()>;

struct PoolOptions {
  size_t maxIdle = 3;                     // idle connections kept
  size_t maxActive = 1000;                // connections open at once; Get fails at once beyond
  std::chrono::seconds idleTimeout{300};  // idle connections older are closed
  std::chrono::seconds connectTimeout{10};
  // Limit of each command's round trip (and of each Sentinel query); 0
  // waits without limit.
  std::chrono::milliseconds commandTimeout{0};
  // False: a failed dial writes no log line (a caller that reports outages
  // itself, once each, would otherwise see one line per attempt).
  bool logDialFailures = true;
  // Circuit breaker: after this many failures in a row (failed dials,
  // broken connections, commands without a reply in time) Get answers at
  // once with a Disconnected error, except for one probe at a time, let
  // through after a back-off that doubles from backoffMin to backoffMax
  // with every failed probe. A command that gets its reply closes the
  // breaker. 0: never opens.
  size_t breakerThreshold = 0;
  std::chrono::milliseconds backoffMin{100};
  std::chrono::milliseconds backoffMax{5000};
  // True: every dial also reads the server's run id (INFO server), so that
  // stats().serverChanges tells when the primary became another process.
  bool readServerId = false;
  Clock clock;  // empty: the steady clock; paces the breaker and idle expiry
  // Where the commands sent are counted; by default nowhere.
  RedisFigures figures;
};

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

// The server's error replies that mean "this server cannot serve you now"
// (a replica after a failover, a server loading its data set, a replica cut
// off from its primary, a primary that lost its replicas) come back as
// Disconnected, and the connection and the idle ones are not reused, so the
// next dial looks for the primary again; other error replies come back as
// Service errors. A command without a reply within its time limit comes back
// as Deadline: it may or may not have run, so it must not be retried blindly.
// A command's reply, or the connection's error or the server's error reply.
using CommandResult = base::Result<ReplyPtr>;

// Opens a connection as the pool does: TCP to the host (with Sentinels, to
// the primary they name, checked with ROLE), AUTH when there is a password,
// SELECT when db > 0. Writes the log lines of a failed dial.
struct Dialed {
  redisContext* context = nullptr;  // owned by the caller
  std::string address{};            // the server dialled
  std::string serverId{};           // its run id, when asked for and known
};
base::Result<Dialed> Dial(const DialSettings& settings, std::chrono::seconds connectTimeout,
                          std::chrono::milliseconds commandTimeout = std::chrono::milliseconds(0),
                          bool logFailures = true, Deadline deadline = {},
                          bool readServerId = false);

class PoolState;

// A connection taken from the pool; move-only. It goes back to the pool when
// destroyed or closed, unless it failed, in which case it is dropped.
class Conn {
 public:
  Conn() = default;
  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&& other) noexcept;
  ~Conn();

  explicit operator bool() const { return context_ != nullptr; }
  // Runs one command, its arguments sent as binary-safe strings, waiting at
  // most until `deadline` (and the pool's command timeout).
  CommandResult command(std::initializer_list<std::string_view> args, Deadline deadline = {});
  CommandResult command(const std::vector<std::string>& args, Deadline deadline = {});
  // Sends every command, then reads every reply: one round trip. Element i
  // answers commands[i]; after a connection failure the rest carry its error.
  std::vector<CommandResult> pipeline(const std::vector<std::vector<std::string>>& commands,
                                      Deadline deadline = {});
  // Gives the connection back now.
  void close();

 private:
  friend class PoolState;
  Conn(std::shared_ptr<PoolState> pool, redisContext* context);
  CommandResult run(int argc, const char** argv, const size_t* lens, Deadline deadline);
  // Shortens the socket's time limit to what is left before `deadline`; an
  // error when nothing is left.
  base::Error limitTo(Deadline deadline);
  // Tells the pool how a command ended and restores the time limit.
  void finish(const base::Error& error, bool gotReply);

  std::shared_ptr<PoolState> pool_;
  redisContext* context_ = nullptr;
  bool broken_ = false;
  bool dropIdle_ = false;   // its server is no primary (now)
  bool shortened_ = false;  // the socket's time limit is below the pool's
};

class Pool {
 public:
  Pool(DialSettings settings, PoolOptions options = {});
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // An idle connection, or a new one (always a new one when `fresh`); fails
  // at once when maxActive are open, when the deadline has passed, or while
  // the breaker is open. A connection that comes back broken is dropped on
  // its own; one that found its server is no primary (now) takes the idle
  // ones with it, as they lead to the same server.
  base::Result<Conn> get(Deadline deadline = {}, bool fresh = false);

  struct Stats {
    size_t active = 0;  // open connections, taken or idle
    size_t idle = 0;
    uint64_t dials = 0;          // dials tried
    bool breakerOpen = false;    // Get refuses all but a probe
    uint64_t serverChanges = 0;  // dials that met another run id than the one before
  };
  Stats stats() const;
  const PoolOptions& options() const;
  const DialSettings& settings() const;

 private:
  std::shared_ptr<PoolState> state_;
};

}  // namespace redis
