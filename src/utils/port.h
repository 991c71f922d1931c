// Probing TCP ports before a server claims one.
#pragma once

namespace utils {

// True when a TCP listener cannot be opened on the port on all IPv4
// interfaces. A port outside 0..65535 cannot name an address and counts as
// free, so callers that pick ports must keep to the valid range themselves.
bool CheckPortInUse(int port);

}  // namespace utils
