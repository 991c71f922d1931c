#include "registry/store/url_encoding.h"

#include <cstdint>
#include <string_view>

#include "base/url_query.h"

namespace registry {
namespace {

// Writes v as digits, leaving out trailing zeros of the fraction; `prec` is
// the number of fraction digits v carries.
void appendFraction(std::string& out, uint64_t v, int prec) {
  uint64_t whole = v;
  std::string frac;
  for (int i = 0; i < prec; ++i) {
    frac.insert(frac.begin(), static_cast<char>('0' + whole % 10));
    whole /= 10;
  }
  out += std::to_string(whole);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  if (!frac.empty()) out += "." + frac;
}

}  // namespace

std::string escapePath(std::string_view key) {
  return base::url::escape(key, base::url::Part::Path, "$&+,/:;=@");
}

std::string formatWait(std::chrono::nanoseconds d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms == 0 && d.count() > 0) ms = 1;
  return std::to_string(ms) + "ms";
}

std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string out;
  if (n < 0) out.push_back('-');
  // The magnitude as unsigned, so that the most negative value is safe.
  uint64_t u = n < 0 ? ~static_cast<uint64_t>(n) + 1 : static_cast<uint64_t>(n);
  if (u < 1'000'000'000) {
    // Below one second the largest unit that keeps a whole part is used.
    if (u < 1'000) {
      out += std::to_string(u) + "ns";
    } else if (u < 1'000'000) {
      appendFraction(out, u, 3);
      out += "\u00b5s";
    } else {
      appendFraction(out, u, 6);
      out += "ms";
    }
    return out;
  }
  uint64_t secondsPart = u % 60'000'000'000;
  uint64_t minutes = u / 60'000'000'000;
  uint64_t hours = minutes / 60;
  minutes %= 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  appendFraction(out, secondsPart, 9);
  out += "s";
  return out;
}

}  // namespace registry
