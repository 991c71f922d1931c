// The calling thread's stack as text, for failure reports.
#pragma once

#include <cstddef>
#include <string>

namespace rpc {

// At most `limit` bytes of the current stack, one frame a line.
std::string currentStack(size_t limit);

}  // namespace rpc
