// Text transforms for URL paths and HTML.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace monitor {

// Decodes %XX escapes; nullopt when an escape is malformed. '+' stays '+'.
std::optional<std::string> percentDecode(std::string_view s);
// Escapes every byte except A-Z a-z 0-9 - . _ ~ as %XX, so the result is one
// relative path segment whatever the name holds.
std::string escapePathSegment(std::string_view s);
// Escapes < > & " ' for HTML text and attribute values.
std::string htmlEscape(std::string_view s);

}  // namespace monitor
