// Systems without timer descriptors use the portable alarms.
#include "rpc/server/stall_alarms.h"

namespace rpc {

std::unique_ptr<StallAlarms> makeStallAlarms() {
  return makePortableStallAlarms();
}

}  // namespace rpc
