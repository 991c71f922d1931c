// Hex dumps for byte-exact codec tests.
#pragma once

#include <string>
#include <string_view>

namespace codec_test {

// "82 A6 55" -> bytes; blanks are ignored.
inline std::string bytes(std::string_view hex) {
  auto nibble = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
  };
  std::string out;
  int hi = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    if (hi < 0) {
      hi = nibble(c);
    } else {
      out.push_back(static_cast<char>(hi * 16 + nibble(c)));
      hi = -1;
    }
  }
  return out;
}

// bytes -> "82 A6 55", so that mismatches read well.
inline std::string hexOf(std::string_view b) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : b) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
  }
  return out;
}

}  // namespace codec_test
