// What a caught exception says, for the line that reports it.
#pragma once

#include <exception>
#include <string>

namespace base {

// what() of a std::exception, "unknown exception" for anything else.
std::string exceptionText(std::exception_ptr failure);

// The same for the exception being handled; call it inside a catch block.
inline std::string currentExceptionText() {
  return exceptionText(std::current_exception());
}

}  // namespace base
