// The stop of a serving instance once a stop was requested: it leaves the
// registry, lets the calls in flight finish and their replies leave (up to
// a drain limit), then closes what is still open. Each step is logged as a
// release line.
//
// beginStop closes the listeners; finishStop runs once serve() has
// returned, which ran the ServiceUnregistered hooks: the instance entries
// are deleted by then.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "rpc/server/rpc_server.h"

namespace common {

inline constexpr std::chrono::milliseconds kDefaultStopTimeout{10000};

// The steps that reach outside the server; an empty member is a step with
// nothing to do.
struct StopSteps {
  std::function<void()> stopMonitor;
  // Destroys the registry sessions, which takes their entries along.
  std::function<base::Error()> releaseSessions;
  // Removes the agent service registration.
  std::function<base::Error()> deregisterAgent;
};

// The first step, on the thread that got the stop request: closes the
// service port's listener (serve() then returns and runs the
// ServiceUnregistered hooks) and the monitor's.
void beginStop(rpc::RpcServer& server, std::string_view what, const StopSteps& steps);

// The rest, once serve() has returned. True when every call in flight was
// answered within `drainLimit`.
bool finishStop(rpc::RpcServer& server, std::chrono::milliseconds drainLimit,
                const StopSteps& steps);

}  // namespace common
