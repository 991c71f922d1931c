/*
 * Reads a frame by asking the parser how much it wants and feeding it what arrives; MemoryReader
 * plays the stream from a string.
 */
#include "rpc/protocol/byte_stream.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "rpc/protocol/frame_parser.h"

namespace rpc::protocol {

base::Result<RpcMessage> readFrame(ByteReader& stream, uint32_t frameSizeLimit) {
  FrameParser parser(frameSizeLimit);
  RpcMessage message;
  std::array<char, 16384> chunk;
  for (;;) {
    // Never asks past the current frame: a prefix takes 1 byte, then up to 15.
    size_t want = std::min(parser.wanted(), chunk.size());
    Error error;
    size_t n = stream.read(std::span<char>(chunk.data(), want), error);
    if (error) return error;
    if (n == 0) return parser.endOfStream();
    FrameParser::Result r = parser.feed(std::string_view(chunk.data(), n), message);
    if (r.status == FrameParser::Status::Message) return message;
    if (r.status == FrameParser::Status::Failed) return parser.error();
  }
}

size_t MemoryReader::read(std::span<char> into, Error&) {
  // Yields 0 once pos_ reaches the end, which readFrame takes as end of stream.
  size_t n = std::min({into.size(), chunk_, bytes_.size() - pos_});
  std::memcpy(into.data(), bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace rpc::protocol
