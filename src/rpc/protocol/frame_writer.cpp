/*
 * Encodes a message in two stages: settle the payload, compressed or plain, and sum the sizes,
 * then fill one exactly sized buffer front to back. The mutable overload runs the const one and
 * copies the resulting compression bits back.
 */
#include "rpc/protocol/frame_writer.h"

#include <cstring>
#include <limits>

#include "rpc/protocol/byte_order.h"
#include "rpc/protocol/gzip.h"
#include "rpc/protocol/metadata.h"

namespace rpc::protocol {
namespace {

char* putBytes(char* out, std::string_view bytes) {
  detail::storeBe32(out, static_cast<uint32_t>(bytes.size()));
  std::memcpy(out + 4, bytes.data(), bytes.size());
  return out + 4 + bytes.size();
}

}  // namespace

Error encodeFrame(const RpcMessage& message, FrameBuffer& frame) {
  Header header = message.header();
  std::string_view payload = message.payload();

  // The compressed bytes live in a recycled buffer until the frame is built.
  SharedBytes compressed;
  if (message.compressType() != CompressType::None) {
    if (message.compressType() == CompressType::Gzip) {
      compressed = takeScratch();
      if (gzipCompress(payload, *compressed)) {
        payload = *compressed;
      } else {
        compressed.reset();
      }
    }
    // Clears bits 2 to 4, so 0x24 becomes 0x20; otherwise the receiver would try to inflate a
    // plain payload.
    if (!compressed) header[2] &= static_cast<uint8_t>(~0x1C);
  }

  std::string_view path = message.servicePath();
  std::string_view method = message.method();
  size_t metadataBytes = message.metadata() ? metadataSize(*message.metadata()) : 0;
  // A 5-byte path, 3-byte method, no metadata and 10-byte payload give 16 + 18 = 34, hence a
  // 50-byte frame.
  size_t body = kMinBodySize + path.size() + method.size() + metadataBytes + payload.size();
  if (body > std::numeric_limits<uint32_t>::max()) {
    return Error::failed("message is too long");
  }

  frame = FrameBuffer(kFramePrefixSize + body);
  char* out = frame.data();
  std::memcpy(out, header.data(), header.size());
  detail::storeBe32(out + kHeaderSize, static_cast<uint32_t>(body));
  out = putBytes(out + kFramePrefixSize, path);
  out = putBytes(out, method);
  detail::storeBe32(out, static_cast<uint32_t>(metadataBytes));
  // Must write exactly metadataBytes, since the payload's position is computed from that count.
  if (metadataBytes > 0) writeMetadata(*message.metadata(), out + 4);
  putBytes(out + 4 + metadataBytes, payload);
  return {};
}

Error encodeFrame(RpcMessage& message, FrameBuffer& frame) {
  // The const reference selects the other overload; passing `message` itself would recurse without
  // end.
  const RpcMessage& unchanged = message;
  Error e = encodeFrame(unchanged, frame);
  // Byte 2 of the frame differs from the message's only where the
  // compression code was cleared.
  if (!e) message.header()[2] = static_cast<uint8_t>(frame.data()[2]);
  return e;
}

}  // namespace rpc::protocol
