#include "rpc/server/stack_trace.h"

#include <boost/stacktrace.hpp>

namespace rpc {

std::string currentStack(size_t limit) {
  std::string text = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
  if (text.size() > limit) text.resize(limit);
  return text;
}

}  // namespace rpc
