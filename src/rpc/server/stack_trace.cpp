#include "rpc/server/stack_trace.h"

#include <boost/stacktrace.hpp>

#include "base/program_symbols.h"

namespace rpc {

std::string currentStack(size_t limit) {
  std::string text = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
  if (text.size() > limit) text.resize(limit);
  return text;
}

std::string currentFunctionNames(size_t limit) {
  std::string text;
  for (const boost::stacktrace::frame& frame : boost::stacktrace::stacktrace()) {
    // A frame's address is where its call returns to: one byte back is
    // still inside the calling function.
    const auto address = reinterpret_cast<uintptr_t>(frame.address());
    if (address == 0) continue;
    const std::string name = base::functionNameAt(address - 1);
    if (name.empty()) continue;
    if (text.size() + name.size() + 1 > limit) break;
    text += name;
    text += '\n';
  }
  return text;
}

}  // namespace rpc
