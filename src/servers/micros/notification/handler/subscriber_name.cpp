/*
 * Judges a name byte by byte, reporting the first rule it breaks, and separately turns arbitrary
 * bytes into single-line ASCII text.
 */
#include "servers/micros/notification/handler/subscriber_name.h"

#include <fmt/format.h>

namespace notification::handler {

namespace {

// Plain ASCII ranges, so the locale has no say and bytes from 0x80 up fail.
bool alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

base::Error invalid(std::string_view why) {
  return base::Error::failed(fmt::format("notification: invalid subscriber name: {}", why));
}

}  // namespace

base::Error checkSubscriberName(std::string_view name) {
  if (name.empty()) return invalid("empty");
  if (name.size() > kMaxSubscriberName) {
    return invalid(fmt::format("{} bytes, at most {}", name.size(), kMaxSubscriberName));
  }
  // front() needs the empty check above.
  if (!alnum(name.front())) return invalid("must start with a letter or a digit");
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (!alnum(c) && c != '-' && c != '_' && c != '.') {
      return invalid(fmt::format("byte {} (0x{:02x}) is not a letter, digit, '-', '_' or '.'", i,
                                 static_cast<unsigned char>(c)));
    }
  }
  // Single dots pass the loop, so "a..b" gets this far.
  if (name.find("..") != std::string_view::npos) return invalid("contains \"..\"");
  return {};
}

std::string loggable(std::string_view text, size_t limit) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Counts input bytes, not output: with limit 3, "abc" stays whole and "abcd" becomes "abc...".
    if (i == limit) {
      out += "...";
      break;
    }
    auto c = static_cast<unsigned char>(text[i]);
    // A backslash becomes \x5c, so literal "\x0a" in the text cannot pass for an escaped newline.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

}  // namespace notification::handler
