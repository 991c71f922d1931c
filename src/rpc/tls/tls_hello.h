// Telling a TLS connection from the plain protocols of a shared port by its
// first bytes.
#pragma once

#include <string_view>

namespace rpc::tls {

// True when `bytes` (the first bytes read from a connection, at least one)
// can begin a TLS handshake: a handshake record (0x16) of a TLS version
// (0x03, then 0x00 to 0x04), whose first message is a ClientHello (0x01).
// Every byte present must fit, so one byte (0x16) is enough to decide: no
// plain protocol of the port begins with it.
bool looksLikeTlsHello(std::string_view bytes);

}  // namespace rpc::tls
