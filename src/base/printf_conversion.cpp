/*
 * Reads one conversion in a single forward scan: flags in any order, then width, precision and
 * verb. Width and written precision are views into the format, which must outlive them.
 */
#include "base/printf_conversion.h"

namespace base {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

size_t parsePrintfConversion(std::string_view f, size_t i, PrintfConversion& c) {
  for (; i < f.size(); ++i) {
    char ch = f[i];
    if (ch == '-') {
      c.left = true;
    } else if (ch == '+') {
      c.plus = true;
    } else if (ch == ' ') {
      c.space = true;
    } else if (ch == '#') {
      c.alt = true;
    } else if (ch == '0') {
      c.zero = true;
    } else {
      break;
    }
  }
  // The flag loop has already taken leading zeros, so "08" sets zero and leaves the width "8".
  size_t start = i;
  while (i < f.size() && isDigit(f[i])) ++i;
  c.width = f.substr(start, i - start);
  if (i < f.size() && f[i] == '.') {
    start = ++i;
    while (i < f.size() && isDigit(f[i])) ++i;
    c.precision = i > start ? f.substr(start, i - start) : std::string_view("0");
  }
  if (i >= f.size()) return std::string_view::npos;
  c.verb = f[i];
  return i;
}

}  // namespace base
