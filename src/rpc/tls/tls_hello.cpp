/*
 * Matches a connection's first bytes against the start of a TLS record, testing each position only
 * once it has arrived, so a short prefix passes until some byte contradicts it.
 */
#include "rpc/tls/tls_hello.h"

#include <cstdint>

namespace rpc::tls {

bool looksLikeTlsHello(std::string_view bytes) {
  if (bytes.empty()) return false;
  // Plain char may be signed; the cast keeps 0xff at 255, not -1.
  auto at = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  constexpr uint8_t kHandshakeRecord = 0x16;
  constexpr uint8_t kMajorVersion = 0x03;
  constexpr uint8_t kMostMinorVersion = 0x04;
  constexpr uint8_t kClientHello = 0x01;
  if (at(0) != kHandshakeRecord) return false;
  if (bytes.size() > 1 && at(1) != kMajorVersion) return false;
  if (bytes.size() > 2 && at(2) > kMostMinorVersion) return false;
  // Bytes 3 and 4 are the record's length; a ClientHello is never empty.
  if (bytes.size() > 4 && at(3) == 0 && at(4) == 0) return false;
  if (bytes.size() > 5 && at(5) != kClientHello) return false;
  return true;
}

}  // namespace rpc::tls
