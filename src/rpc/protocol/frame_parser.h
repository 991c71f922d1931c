// Incremental reading of frames: feed bytes as they arrive, get whole
// messages or an error.
//
//   FrameParser parser;
//   while (!input.empty()) {
//     auto r = parser.feed(input, message);
//     input.remove_prefix(r.consumed);
//     if (r.status == FrameParser::Status::Message) handle(std::move(message));
//     if (r.status == FrameParser::Status::Failed) { report(parser.error()); break; }
//   }
//   // when the stream ends: parser.endOfStream() is "EOF" between frames and
//   // "unexpected EOF" inside one.
//
// A length field is never trusted with memory: the body buffer grows with
// the bytes that have arrived, doubling, so it never holds more than twice
// what has arrived (or the few KiB of a recycled buffer).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "rpc/protocol/frame_writer.h"
#include "rpc/protocol/gzip.h"
#include "rpc/protocol/message.h"

namespace rpc::protocol {

class FrameParser {
 public:
  enum class Status { NeedMore, Message, Failed };
  struct Result {
    Status status;
    size_t consumed;  // bytes of the input that belong to frames read so far
  };

  // A frame whose total length exceeds `frameSizeLimit` (when above 0) fails
  // with "message is too long" before its body is read. A compressed payload
  // may inflate to `maxInflated` bytes, when `inflate` says.
  explicit FrameParser(uint32_t frameSizeLimit = 0, InflateWhen inflate = InflateWhen::OnRead,
                       size_t maxInflated = kMaxInflatedSize)
      : limit_(frameSizeLimit), inflate_(inflate), maxInflated_(maxInflated) {}

  // Takes bytes from `input` up to the end of the current frame at most.
  // Message: `message` now holds that frame (newly made). Failed: the error
  // is in error(); every later feed fails the same way, consuming nothing.
  Result feed(std::string_view input, RpcMessage& message);

  const Error& error() const { return error_; }
  // Failed because a header declared a frame over the limit; declared() is
  // the length it declared.
  bool tooLong() const { return tooLong_; }
  uint32_t declared() const { return bodySize_; }

  // Bytes still missing from the frame under way (1 between frames, before
  // the header's first byte is known).
  size_t wanted() const;

  // True once part of a frame has been taken.
  bool midFrame() const { return state_ != State::Failed && (headFill_ > 0 || body_); }

  // The error for a stream that ends now: "EOF" between frames, "unexpected
  // EOF" inside one (both of kind Disconnected).
  Error endOfStream() const;

  // Memory held for the body of the frame under way.
  size_t bodyCapacity() const { return body_ ? body_->capacity() : 0; }

  // `message`, a frame this parser read, is done with (its fields are
  // cleared): when nothing else holds its body buffer and the buffer is
  // small, the next frame read on this thread, by any parser, reuses it
  // instead of allocating one. Only for a message no other thread has held.
  static void recycle(RpcMessage& message);

 private:
  enum class State { Head, Body, Failed };

  Result fail(Error error, size_t consumed);
  void appendBody(std::string_view bytes);
  Error finish(RpcMessage& message);

  const uint32_t limit_;
  const InflateWhen inflate_;
  const size_t maxInflated_;
  bool tooLong_ = false;
  State state_ = State::Head;
  std::array<uint8_t, kFramePrefixSize> head_{};
  size_t headFill_ = 0;
  uint32_t bodySize_ = 0;
  std::shared_ptr<std::string> body_;
  Error error_;
};

// Decodes the body of a frame (everything after the total length field)
// into `message`, whose header is already set. Path, method and payload
// point into `body`. A compressed payload is inflated now (at most to
// `maxInflated` bytes) or left as it came for inflatePayload. Exposed for
// the gateway and for tests.
Error decodeBody(std::shared_ptr<const std::string> body, RpcMessage& message,
                 InflateWhen when = InflateWhen::OnRead, size_t maxInflated = kMaxInflatedSize);

// Inflates a payload that decodeBody left compressed (nothing to do
// otherwise). Past `maxInflated` bytes it fails with kind Overloaded; other
// failures are of kind Failed.
Error inflatePayload(RpcMessage& message, size_t maxInflated);

}  // namespace rpc::protocol
