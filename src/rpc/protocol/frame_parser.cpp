#include "rpc/protocol/frame_parser.h"

#include <algorithm>
#include <cstring>

#include "fmt/format.h"
#include "rpc/protocol/byte_order.h"
#include "rpc/protocol/gzip.h"
#include "rpc/protocol/metadata.h"

namespace rpc::protocol {
namespace {

// Takes one length-prefixed field from the front of `rest`.
Error takeField(std::string_view& rest, std::string_view name, std::string_view& field) {
  if (rest.size() < 4) {
    return Error::failed(fmt::format("malformed frame: {} length missing", name));
  }
  uint32_t n = detail::loadBe32(rest.data());
  rest.remove_prefix(4);
  if (n > rest.size()) {
    return Error::failed(
        fmt::format("malformed frame: {} length {} runs past the end of the body ({} bytes left)",
                    name, n, rest.size()));
  }
  field = rest.substr(0, n);
  rest.remove_prefix(n);
  return {};
}

// Body buffers up to this capacity are recycled; a larger one, grown by a
// large frame, is freed with its message.
constexpr size_t kRecycledBodyCapacity = 4096;

// The body buffer of the last frame recycled on this thread: the next frame
// read on the thread takes it, so that a thread serving one small frame
// after another allocates no body for each.
thread_local std::shared_ptr<std::string> tSpareBody;

}  // namespace

void FrameParser::recycle(RpcMessage& message) {
  std::shared_ptr<const std::string> body = message.releaseBody();
  if (body && body.use_count() == 1 && body->capacity() <= kRecycledBodyCapacity) {
    // The parser made it as a mutable string (feed).
    tSpareBody = std::const_pointer_cast<std::string>(std::move(body));
  }
}

Error decodeBody(std::shared_ptr<const std::string> body, RpcMessage& message, InflateWhen when,
                 size_t maxInflated) {
  std::string_view rest = *body;
  std::string_view path, method, metadata;
  if (Error e = takeField(rest, "service path", path)) return e;
  if (Error e = takeField(rest, "method", method)) return e;
  if (Error e = takeField(rest, "metadata", metadata)) return e;
  // The payload length field is skipped, not compared: the payload is the
  // rest of the body.
  if (rest.size() < 4) return Error::failed("malformed frame: payload length missing");
  rest.remove_prefix(4);

  message.path_.borrow(path);
  message.method_.borrow(method);
  if (!metadata.empty()) {
    base::Result<Metadata> parsed = parseMetadata(metadata);
    if (!parsed) return parsed.error();
    message.metadata_ = std::move(*parsed);
  }
  switch (message.compressType()) {
    case CompressType::None:
      message.payload_.borrow(rest);
      break;
    case CompressType::Gzip:
      message.payload_.borrow(rest);
      message.deflated_ = true;
      break;
    default:
      return Error::failed("unsupported compressor");
  }
  message.body_ = std::move(body);
  if (when == InflateWhen::OnRead) return inflatePayload(message, maxInflated);
  return {};
}

Error inflatePayload(RpcMessage& message, size_t maxInflated) {
  if (!message.deflated_) return {};
  SharedBytes plain = takeScratch();
  if (Error e = gzipDecompress(message.payload(), *plain, maxInflated)) return e;
  message.payload_.borrow(*plain);
  message.payloadBuffer_ = std::move(plain);
  message.deflated_ = false;
  return {};
}

size_t FrameParser::wanted() const {
  switch (state_) {
    case State::Head:
      return headFill_ == 0 ? 1 : kFramePrefixSize - headFill_;
    case State::Body:
      return bodySize_ - body_->size();
    case State::Failed:
      return 0;
  }
  return 0;
}

Error FrameParser::endOfStream() const {
  return midFrame() ? Error::disconnected("unexpected EOF") : Error::disconnected("EOF");
}

FrameParser::Result FrameParser::fail(Error error, size_t consumed) {
  state_ = State::Failed;
  error_ = std::move(error);
  body_.reset();
  return {Status::Failed, consumed};
}

void FrameParser::appendBody(std::string_view bytes) {
  size_t needed = body_->size() + bytes.size();
  if (needed > body_->capacity()) {
    // Double, so that a large frame costs few copies, but never beyond what
    // the frame announced. Either way the buffer stays within twice the
    // bytes that have arrived; a body that arrives whole gets exactly its
    // size in one step.
    body_->reserve(std::min<size_t>(bodySize_, std::max(needed, 2 * body_->capacity())));
  }
  body_->append(bytes);
}

FrameParser::Result FrameParser::feed(std::string_view input, RpcMessage& message) {
  if (state_ == State::Failed) return {Status::Failed, 0};
  size_t used = 0;
  if (state_ == State::Head) {
    if (headFill_ == 0 && !input.empty()) {
      uint8_t magic = static_cast<uint8_t>(input[0]);
      if (magic != kMagicNumber) {
        return fail(Error::failed(fmt::format("wrong magic number: {}", magic)), 1);
      }
    }
    size_t take = std::min(kFramePrefixSize - headFill_, input.size());
    std::memcpy(head_.data() + headFill_, input.data(), take);
    headFill_ += take;
    used += take;
    if (headFill_ < kFramePrefixSize) return {Status::NeedMore, used};

    bodySize_ = detail::loadBe32(&head_[kHeaderSize]);
    if (limit_ > 0 && bodySize_ > limit_) {
      tooLong_ = true;
      return fail(Error::failed("message is too long"), used);
    }
    if (bodySize_ < kMinBodySize) {
      return fail(
          Error::failed(fmt::format("malformed frame: total length {} is below the minimum of {}",
                                    bodySize_, kMinBodySize)),
          used);
    }
    // Nothing is reserved on the announced length alone: a peer that sends
    // only headers must not make the buffers grow (appendBody).
    if (tSpareBody) {
      body_ = std::move(tSpareBody);
      body_->clear();
    } else {
      body_ = std::make_shared<std::string>();
    }
    state_ = State::Body;
  }

  size_t take = std::min<size_t>(bodySize_ - body_->size(), input.size() - used);
  appendBody(input.substr(used, take));
  used += take;
  if (body_->size() < bodySize_) return {Status::NeedMore, used};

  message = RpcMessage();
  std::memcpy(message.header().data(), head_.data(), kHeaderSize);
  std::shared_ptr<std::string> body = std::move(body_);
  headFill_ = 0;
  state_ = State::Head;
  if (Error e = decodeBody(std::move(body), message, inflate_, maxInflated_)) {
    return fail(std::move(e), used);
  }
  return {Status::Message, used};
}

}  // namespace rpc::protocol
