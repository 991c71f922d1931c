#include "servers/micros/common/graceful_stop.h"

#include <algorithm>

#include "log/log.h"

namespace common {

void beginStop(rpc::RpcServer& server, std::string_view what, const StopSteps& steps) {
  nflog::Release("stop: %s received, closing the listeners", what);
  // The monitor first: closing the service's listener lets the serving
  // thread go on with the rest of the stop at once, and those steps must
  // find the monitor already stopped.
  if (steps.stopMonitor) steps.stopMonitor();
  server.stopAccepting();
}

bool finishStop(rpc::RpcServer& server, std::chrono::milliseconds drainLimit,
                const StopSteps& steps) {
  // Far-off limits are clamped rather than overflowing the clock.
  drainLimit = std::min<std::chrono::milliseconds>(drainLimit, std::chrono::hours(24 * 365));
  const auto deadline = std::chrono::steady_clock::now() + drainLimit;
  nflog::Release("stop: listeners closed, instance entries unregistered");

  base::Error sessions = steps.releaseSessions ? steps.releaseSessions() : base::Error{};
  if (sessions) {
    nflog::Release("stop: registry sessions not released: %v", sessions.text());
  } else {
    nflog::Release("stop: registry sessions released");
  }
  base::Error agent = steps.deregisterAgent ? steps.deregisterAgent() : base::Error{};
  if (agent) {
    nflog::Release("stop: agent service not deregistered: %v", agent.text());
  } else {
    nflog::Release("stop: agent service deregistered");
  }

  nflog::Release("stop: waiting up to %d ms for %d calls in flight", drainLimit.count(),
                 server.callsInFlight());
  const bool drained = server.drain(deadline);
  if (drained) {
    nflog::Release("stop: every call answered");
  } else {
    nflog::Release("stop: drain limit reached with %d calls in flight", server.callsInFlight());
  }
  server.closeConnections();
  nflog::Release("stop: connections closed");
  return drained;
}

}  // namespace common
