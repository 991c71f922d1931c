// The calling thread's stack as text, for failure reports.
#pragma once

#include <cstddef>
#include <string>

namespace rpc {

// At most `limit` bytes of the current stack, one frame a line, with the
// frames' addresses: for the process's own error log.
std::string currentStack(size_t limit);

// At most `limit` bytes of the names of the current stack's functions, one a
// line, innermost first; frames without a known name are left out. Holds
// no address, so it may go to a caller.
std::string currentFunctionNames(size_t limit);

}  // namespace rpc
