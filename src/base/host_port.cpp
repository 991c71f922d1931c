/*
 * Splits, checks and joins host:port text. Splitting drops the brackets that joining adds, and the
 * port stays text until it is parsed to a number on its own.
 */
#include "base/host_port.h"

namespace base {

bool splitHostPort(std::string_view address, std::string& host, std::string& port) {
  size_t colon;
  std::string_view h;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    // The size test comes first, so "[::1]" with nothing after the bracket is refused without
    // reading past the end.
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':') {
      return false;
    }
    colon = close + 1;
    h = address.substr(1, close - 1);
  } else {
    colon = address.rfind(':');
    if (colon == std::string_view::npos) return false;
    h = address.substr(0, colon);
  }
  host.assign(h);
  port.assign(address.substr(colon + 1));
  return true;
}

bool parsePort(std::string_view text, uint16_t& port) {
  if (text.empty()) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so value never exceeds 655359 and can't overflow however long the
    // text is.
    if (value > 65535) return false;
  }
  port = static_cast<uint16_t>(value);
  return true;
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += port;
  return out;
}

}  // namespace base
