// The figures of the service's job: calls by door and method, connections,
// notifications, pushes, subscribers and online users, the worker pool and Redis commands.
// Process-wide, counted without locks on the hot paths, read by the monitor as Prometheus text
// (/metrics) and JSON
// (/debug/vars).
//
// Every label value comes from a closed set: methods are counted under their
// names only once the server has declared them (declareMethods, at
// registration); any other service or method is counted under
// kUnregistered, so a caller cannot add series.
//
// The environment variable NF_FIGURES=off (or 0) at start turns the
// counting off: every hook then returns at once and the pages show only the
// process figures.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/door.h"

namespace metrics {

using Clock = std::chrono::steady_clock;

inline constexpr char kUnregistered[] = "unregistered";

// Read once, from NF_FIGURES.
bool enabled();

// Makes `methods` of `service` known, each with zero counts on every door.
void declareMethods(std::string_view service, const std::vector<std::string>& methods);

// Times one call from its construction to done().
class CallTimer {
 public:
  CallTimer() : started_(enabled() ? Clock::now() : Clock::time_point{}) {}
  void done(Door door, std::string_view service, std::string_view method, bool ok) const;

 private:
  Clock::time_point started_;
};

// A connection of a door was accepted / has ended.
void connectionOpened(Door door);
void connectionClosed(Door door);

// An open connection of a door, counted from construction to destruction.
class OpenConnection {
 public:
  explicit OpenConnection(Door door) : door_(door) { connectionOpened(door_); }
  ~OpenConnection() { connectionClosed(door_); }
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;

 private:
  Door door_;
};

// A call on a door refused before any method ran: no token, or a wrong one.
void callRefused(Door door);

// Figures read from their owner at every reading. Sources are read in this
// order, so EngineUp reflects the readings of the two counts before it.
enum class Gauge { Subscribers, OnlineUsers, WorkerThreads, QueuedCalls, EngineUp };
// Installs (or, with an empty function, removes) the source of a gauge; a
// gauge without one is not shown, nor is one whose source reads NaN (a
// figure not known now, such as a count the engine cannot read).
void setGaugeSource(Gauge gauge, std::function<double()> source);

// One Redis command, by its name ("GET", "HSET"), and whether it succeeded.
// Names beyond the first kMaxRedisCommands are counted as "other".
inline constexpr size_t kMaxRedisCommands = 64;
void redisCommand(std::string_view command, bool ok);

class Registry;

// Registers the figures above in `registry`: "enabled" first, then, when
// counting is on, every family and its JSON member.
void addServiceFigures(Registry& registry);

// The figures above alone, through a registry of their own: Prometheus text
// exposition format 0.0.4; empty when counting is off.
std::string renderPrometheus();
// The same as JSON object members (no braces): "enabled", then the figures.
std::string renderJsonMembers();

}  // namespace metrics
