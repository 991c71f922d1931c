// The stop of a serving instance once a stop was requested: it leaves the
// registry, lets the calls in flight finish and their replies leave (up to
// a drain limit), then closes what is still open. Each step is logged as a
// release line.
//
// By the time finishStop runs, the listener is closed (stopAccepting) and
// serve() has returned, which ran the ServiceUnregistered hooks: the
// instance entries are deleted.
#pragma once

#include <chrono>
#include <functional>

#include "rpc/error.h"
#include "rpc/server/rpc_server.h"

namespace common {

inline constexpr std::chrono::milliseconds kDefaultStopTimeout{10000};

// The steps that reach outside the server; empty members use the real ones.
struct StopSteps {
  std::function<void()> stopMonitor;
  // Destroys the registry sessions, which takes their entries along.
  std::function<rpc::Error()> releaseSessions;
  // Removes the agent service registration.
  std::function<rpc::Error()> deregisterAgent;
};

// True when every call in flight was answered within `drainLimit`.
bool finishStop(rpc::RpcServer& server, std::chrono::milliseconds drainLimit,
                const StopSteps& steps);

}  // namespace common
