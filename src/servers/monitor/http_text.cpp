/*
 * Converts text to and from its percent-encoded form in a URL path and escapes it for HTML; a
 * failed decode gives nullopt, not partial text.
 */
#include "servers/monitor/http_text.h"

#include "base/url_query.h"

namespace monitor {

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  if (!rpc::url::unescape(s, rpc::url::Part::Path, out)) return std::nullopt;
  return out;
}

std::string escapePathSegment(std::string_view s) {
  return rpc::url::escape(s, rpc::url::Part::Path);
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        // Other bytes pass unchanged, so UTF-8 sequences stay whole: the escaped characters are
        // all ASCII.
        out += c;
    }
  }
  return out;
}

}  // namespace monitor
