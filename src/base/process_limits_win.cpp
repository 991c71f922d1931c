// Windows has neither a descriptor limit to raise nor SIGPIPE.
#include "base/process_limits.h"

namespace base {

DescriptorLimit raiseDescriptorLimit() {
  return {};
}

void ignoreBrokenPipe() {}

void returnLargeBuffers() {}

}  // namespace base
