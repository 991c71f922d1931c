#include "rpc/server/stack_trace.h"

#include <boost/stacktrace.hpp>

namespace rpc {

std::string currentStack(size_t limit) {
  std::string text = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
  if (text.size() > limit) text.resize(limit);
  return text;
}

std::string currentFunctionNames(size_t limit) {
  std::string text;
  for (const boost::stacktrace::frame& frame : boost::stacktrace::stacktrace()) {
    std::string name = frame.name();
    if (name.empty()) continue;
    // A look-up that found only the module gives "module+0x..."-like names:
    // whatever follows a '+' is an offset.
    if (size_t plus = name.find("+0x"); plus != std::string::npos) name.resize(plus);
    if (name.empty()) continue;
    if (text.size() + name.size() + 1 > limit) break;
    text += name;
    text += '\n';
  }
  return text;
}

}  // namespace rpc
