// The figures of a server: calls by door, service and method, connections
// open by door, calls refused for want of the right token, limits hit and
// handlers that failed. One object is built in main and handed to the
// server, its doors and the monitor through their options; copies share the
// counts.
//
// Every label value comes from a closed set: a method is counted under its
// name once the server has declared it (declareMethods, at registration);
// any other service or method is counted under kUnregistered, so a caller
// cannot add series.
//
// A default-built object counts nothing: every hook returns at once (a
// server built without figures, as tests build it, or with counting off).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/door.h"
#include "metrics/limits.h"
#include "metrics/registry.h"

namespace rpc {

class WorkerPool;

inline constexpr char kUnregistered[] = "unregistered";

class ServerFigures {
 public:
  using Clock = std::chrono::steady_clock;

  // Counts nothing.
  ServerFigures() = default;
  // Counts, shown in `registry`; they stay readable there after every copy
  // of this is gone.
  explicit ServerFigures(metrics::Registry& registry);

  bool counting() const { return counts_ != nullptr; }

  // Makes `methods` of `service` known, each with zero counts on every door.
  void declareMethods(std::string_view service, const std::vector<std::string>& methods) const;

  // When a call started, for callDone; no clock is read when not counting.
  Clock::time_point callStarted() const { return counts_ ? Clock::now() : Clock::time_point{}; }
  void callDone(metrics::Door door, std::string_view service, std::string_view method, bool ok,
                Clock::time_point started) const;

  // A connection of a door was accepted / has ended.
  void connectionOpened(metrics::Door door) const;
  void connectionClosed(metrics::Door door) const;

  // A call on a door refused before any method ran: no token, or a wrong one.
  void callRefused(metrics::Door door) const;

  void limitHit(metrics::Site site, metrics::Limit limit) const;
  // A handler threw: its connection was closed and serving went on.
  void handlerFailed(metrics::Site site) const;

  // The counts so far; 0 when not counting.
  uint64_t limitHits(metrics::Site site, metrics::Limit limit) const;
  uint64_t handlerFailures(metrics::Site site) const;

  struct Counts;

 private:
  std::shared_ptr<Counts> counts_;
};

// An open connection of a door, counted from construction to destruction.
class OpenConnection {
 public:
  OpenConnection(ServerFigures figures, metrics::Door door)
      : figures_(std::move(figures)), door_(door) {
    figures_.connectionOpened(door_);
  }
  ~OpenConnection() { figures_.connectionClosed(door_); }
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;

 private:
  ServerFigures figures_;
  metrics::Door door_;
};

// The gauges of a worker pool, registered in `registry`: its threads, busy
// or idle, and the calls waiting for one. Read as 0 once the pool is gone.
void addWorkerGauges(metrics::Registry& registry, std::weak_ptr<const WorkerPool> pool);

}  // namespace rpc
