// Letter case in protocol texts (member names, header names) is ASCII only:
// other bytes, UTF-8 included, compare as they are.
#pragma once

#include <cstddef>
#include <string_view>

namespace base {

inline char asciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace base

// The transport's code names this as rpc:: from before it moved to base.
namespace rpc {
using namespace ::base;  // NOLINT(google-build-using-namespace)
}  // namespace rpc
