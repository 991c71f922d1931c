// "host:port" addresses as the configuration, the registry and the command
// lines write them; a v6 host is written in brackets: "[::1]:6000".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// Splits at the last colon, or after the closing bracket of a bracketed
// host, whose brackets are dropped. Either part may be empty. False when
// there is no colon to split at.
bool splitHostPort(std::string_view address, std::string& host, std::string& port);

// A port written in decimal digits only, 0 to 65535.
bool parsePort(std::string_view text, uint16_t& port);

// host ":" port, with a host that holds a colon (v6) put in brackets.
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace base
