// Options every long-lived TCP connection of the service sets.
#pragma once

namespace base {

// Turns keep-alive on for the socket `fd`; with `seconds` > 0 the first
// probe goes after that long without traffic and the next ones at the same
// interval, so that a peer that vanished is noticed within minutes rather
// than the system's two hours. Failures are ignored: the connection works
// without probes.
void setKeepAlive(int fd, int seconds);

}  // namespace base
