// Encoding of one RpcMessage as one frame.
//
// Frame layout, all integers unsigned big-endian:
//   header (12) | total length T (4) | path length P (4) | path |
//   method length M (4) | method | metadata length D (4) | metadata block |
//   payload length L (4) | payload
// with T = 16 + P + M + D + L, the number of bytes after the T field.
#pragma once

#include "base/error.h"
#include "rpc/protocol/frame_buffer.h"
#include "rpc/protocol/message.h"

namespace rpc::protocol {

inline constexpr size_t kFramePrefixSize = 16;  // header and total length
inline constexpr size_t kMinBodySize = 16;      // the four inner length fields

// Lays `message` out as one frame in `frame`, ready for a single write.
// A compression code other than 0 compresses the payload; an unknown code or
// a failed compression sends it as it is, with the code cleared in the frame
// and in the message's own header, so that the message says what was sent.
// Fails only when the frame would not fit its 32-bit length fields.
Error encodeFrame(RpcMessage& message, FrameBuffer& frame);
// The same for a message the caller cannot change: only the frame carries
// the cleared code.
Error encodeFrame(const RpcMessage& message, FrameBuffer& frame);

}  // namespace rpc::protocol
