// Payload codecs by serialization code.
//
//   0 raw bytes (byte strings only)   3 MessagePack
//   1 JSON                            4 Thrift (refuses records)
//   2 protocol buffers (refuses)      5 JSON without HTML escaping, newline-ended
//
// Codecs are stateless: one instance per code serves every thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "rpc/codec/payload.h"

namespace rpc {

class PayloadCodec {
 public:
  virtual ~PayloadCodec() = default;
  // Appends the encoding of value to out. On failure out is left as it was.
  virtual Error encode(const Payload& value, std::string& out) const = 0;
  // Fills target from bytes. A failure part way leaves the fields read before
  // it filled in; callers discard the target.
  virtual Error decode(std::string_view bytes, const Payload& target) const = 0;
};

struct CodecTable {
  static constexpr uint8_t kRawBytes = 0;
  static constexpr uint8_t kJson = 1;
  static constexpr uint8_t kProtoBuffer = 2;
  static constexpr uint8_t kMsgPack = 3;
  static constexpr uint8_t kThrift = 4;
  static constexpr uint8_t kJsonPlain = 5;

  // The codec for a serialization code, or nullptr when there is none (6 and
  // above).
  static const PayloadCodec* find(int code);
};

}  // namespace rpc
