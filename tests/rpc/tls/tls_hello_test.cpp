/*
 * Feeds the first bytes read from a connection to looksLikeTlsHello and checks which of them count
 * as the start of a TLS ClientHello. A prefix passes while nothing in it contradicts one, so a
 * lone 0x16 is accepted, but an empty read is not.
 */
#include "rpc/tls/tls_hello.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using rpc::tls::looksLikeTlsHello;

std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

TEST(TlsHello, TellsAClientHelloFromThePlainProtocolsOfThePort) {
  struct Case {
    const char* what;
    std::string first;
    bool tls;
  };
  // Most rejected records break one field: the type (0x15), the major or minor version (0x02,
  // 0x05), a zero length, or the handshake type in the sixth byte (0x02).
  const Case cases[] = {
      {"one byte of a handshake record", bytes({0x16}), true},
      {"a TLS 1.0 record header", bytes({0x16, 0x03, 0x01}), true},
      {"a ClientHello", bytes({0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03}), true},
      {"an SSL 3 record version (old clients' hello)", bytes({0x16, 0x03, 0x00, 0x00, 0x2f, 0x01}),
       true},
      {"nothing read", "", false},
      {"an HTTP request", "GET / HTTP/1.1\r\n", false},
      {"a binary frame", bytes({0x08, 0x00, 0x00, 0x00}), false},
      {"an alert record", bytes({0x15, 0x03, 0x03}), false},
      {"a version after TLS 1.3", bytes({0x16, 0x03, 0x05}), false},
      {"a major version other than 3", bytes({0x16, 0x02, 0x00}), false},
      {"an empty record", bytes({0x16, 0x03, 0x01, 0x00, 0x00}), false},
      {"a ServerHello", bytes({0x16, 0x03, 0x03, 0x00, 0x40, 0x02}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(looksLikeTlsHello(c.first), c.tls) << c.what;
}

}  // namespace
