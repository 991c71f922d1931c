// The part of a printf conversion between '%' and the verb.
//
// The logger and the transport console both take printf-style formats and
// hand them to fmt; they differ in how a conversion maps onto an fmt
// replacement field, not in how one is read, so both read it here.
#pragma once

#include <cstddef>
#include <string_view>

namespace base {

struct PrintfConversion {
  bool left = false, plus = false, space = false, alt = false, zero = false;
  std::string_view width;      // digits as written; empty when absent
  std::string_view precision;  // digits after '.', "0" for a bare '.'; empty when absent
  char verb = 0;
};

// Reads the conversion that starts at format[at], just after its '%'.
// Returns the index of the verb, or npos when the format ends first.
size_t parsePrintfConversion(std::string_view format, size_t at, PrintfConversion& out);

}  // namespace base
