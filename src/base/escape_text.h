// Text that callers control, made safe for one log line.
#pragma once

#include <string>
#include <string_view>

namespace base {

// `text` with its line breaks and other control bytes written as escapes
// ("\n", "\r", "\x1b"...) and backslashes left as they are; a tab stays a
// tab. Anything else, UTF-8 included, is kept, so ordinary text reads as it
// was.
std::string escapeControl(std::string_view text);

}  // namespace base
