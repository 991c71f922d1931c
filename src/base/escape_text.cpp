/*
 * Copies text byte by byte, swapping control bytes for visible escapes.
 */
#include "base/escape_text.h"

#include <fmt/format.h>

namespace base {

std::string escapeControl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Unsigned, so that UTF-8 bytes from 0x80 up don't compare as below 0x20.
    const auto b = static_cast<unsigned char>(c);
    if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if ((b < 0x20 && b != '\t') || b == 0x7f) {
      out += fmt::format("\\x{:02x}", b);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace base
