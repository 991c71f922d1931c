#include <signal.h>
#include <sys/resource.h>

#include "base/process_limits.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace base {

DescriptorLimit raiseDescriptorLimit() {
  DescriptorLimit out;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return out;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      lim = raised;
      out.raised = true;
    }
  }
  out.soft = lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : uint64_t(lim.rlim_cur);
  out.hard = lim.rlim_max == RLIM_INFINITY ? UINT64_MAX : uint64_t(lim.rlim_max);
  return out;
}

void returnLargeBuffers() {
#if defined(__GLIBC__)
  // A fixed threshold (it also stops the threshold from moving): blocks of
  // 1 MiB and more are mapped on their own and unmapped when freed.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

void ignoreBrokenPipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace base
