// Text transforms for HTML.
#pragma once

#include <string>
#include <string_view>

namespace monitor {

// Escapes < > & " ' for HTML text and attribute values.
std::string htmlEscape(std::string_view s);

}  // namespace monitor
