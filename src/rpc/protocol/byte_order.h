// Big-endian integers as the frame format writes them.
#pragma once

#include <cstdint>

namespace rpc::protocol::detail {

// Reads byte by byte, so `p` needs no alignment and the host's byte order doesn't matter: 00 00 01
// 02 gives 258.
inline uint32_t loadBe32(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

inline void storeBe32(void* p, uint32_t v) {
  auto* b = static_cast<uint8_t*>(p);
  b[0] = static_cast<uint8_t>(v >> 24);
  b[1] = static_cast<uint8_t>(v >> 16);
  b[2] = static_cast<uint8_t>(v >> 8);
  b[3] = static_cast<uint8_t>(v);
}

inline uint64_t loadBe64(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  // The first four bytes are the high half, widened before the shift because shifting a 32-bit
  // value by 32 is undefined.
  return (uint64_t{loadBe32(b)} << 32) | loadBe32(b + 4);
}

inline void storeBe64(void* p, uint64_t v) {
  auto* b = static_cast<uint8_t*>(p);
  storeBe32(b, static_cast<uint32_t>(v >> 32));
  storeBe32(b + 4, static_cast<uint32_t>(v));
}

}  // namespace rpc::protocol::detail
