// Process-wide settings a network service makes at start: enough descriptors
// for its connections, and no SIGPIPE from a write to a closed socket.
// One implementation per system (process_limits_posix.cpp,
// process_limits_win.cpp), chosen by the build.
#pragma once

#include <cstdint>

namespace base {

struct DescriptorLimit {
  // Descriptors the process may open now (after raising), and at most;
  // 0 where the system sets no such limit (Windows).
  uint64_t soft = 0;
  uint64_t hard = 0;
  bool raised = false;  // the soft limit went up to the hard one
};

// Raises the soft limit on open descriptors to the hard limit and returns
// both. Failures leave the limit as it was.
DescriptorLimit raiseDescriptorLimit();

// Makes a write to a socket or pipe whose reader is gone fail with EPIPE
// instead of ending the process (a library that writes without
// MSG_NOSIGNAL would otherwise kill it). Nothing to do on Windows.
void ignoreBrokenPipe();

// Gives large freed buffers back to the system at once. The C library
// otherwise raises its threshold for that after the first large free, and
// keeps later ones (a payload inflated to the frame limit, say) in its
// per-thread heaps: refused gzip bombs left the process at gigabytes. No-op
// where the C library has no such setting.
void returnLargeBuffers();

}  // namespace base
