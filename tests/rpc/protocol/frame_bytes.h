// Hand-built frame bytes for protocol tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace rpc::protocol::testing {

inline std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

inline std::string field(std::string_view bytes) {
  return be32(static_cast<uint32_t>(bytes.size())) + std::string(bytes);
}

inline std::string header(uint8_t flags, uint8_t serialization, uint64_t seq) {
  std::string h = {0x08, 0x00, static_cast<char>(flags), static_cast<char>(serialization)};
  for (int shift = 56; shift >= 0; shift -= 8) h += static_cast<char>(seq >> shift);
  return h;
}

// Header, total length computed from `body`, then `body` as given.
inline std::string frameWithBody(uint8_t flags, uint8_t serialization, uint64_t seq,
                                 std::string_view body) {
  return header(flags, serialization, seq) + be32(static_cast<uint32_t>(body.size())) +
         std::string(body);
}

// A well-formed frame from its parts; `metadata` is a ready-made block.
inline std::string frame(uint8_t flags, uint8_t serialization, uint64_t seq, std::string_view path,
                         std::string_view method, std::string_view metadata,
                         std::string_view payload) {
  return frameWithBody(flags, serialization, seq,
                       field(path) + field(method) + field(metadata) + field(payload));
}

// The request "notification"/"SayHello", seq 1, MessagePack, payload 0x80.
inline std::string sayHelloRequest() {
  return frame(0x00, 0x30, 1, "notification", "SayHello", "", "\x80");
}

}  // namespace rpc::protocol::testing
