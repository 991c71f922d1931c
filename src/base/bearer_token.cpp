#include "base/bearer_token.h"

#include <cstdint>

#include "base/ascii.h"

namespace base {

bool equalConstantTime(std::string_view a, std::string_view b) {
  // Walks the longer length whatever the contents, so a wrong guess takes
  // as long as a right one.
  const size_t n = a.size() > b.size() ? a.size() : b.size();
  volatile uint8_t diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t x = i < a.size() ? uint8_t(a[i]) : 0;
    const uint8_t y = i < b.size() ? uint8_t(b[i]) : 0;
    diff = diff | uint8_t(x ^ y);
  }
  return diff == 0;
}

bool carriesToken(std::string_view presented, std::string_view token) {
  if (token.empty()) return false;
  constexpr std::string_view kScheme = "bearer ";
  if (presented.size() >= kScheme.size() &&
      equalsIgnoringCase(presented.substr(0, kScheme.size()), kScheme)) {
    presented.remove_prefix(kScheme.size());
  }
  return equalConstantTime(presented, token);
}

}  // namespace base
