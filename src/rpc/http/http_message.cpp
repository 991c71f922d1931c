/*
 * Finds and replaces headers in a plain list by scanning it in order, without regard to case.
 */
#include "rpc/http/http_message.h"

#include <algorithm>

namespace rpc::http {

std::string_view findHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return {};
}

// Neither argument may point into this response's own headers, because old entries are erased
// before the value is copied.
void HttpResponse::set(std::string_view name, std::string_view value) {
  std::erase_if(headers, [name](const auto& h) { return equalsIgnoringCase(h.first, name); });
  std::string clean(value);
  std::replace_if(
      clean.begin(), clean.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  headers.emplace_back(std::string(name), std::move(clean));
}

}  // namespace rpc::http
