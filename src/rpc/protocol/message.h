// One frame of the binary RPC protocol, in memory.
//
// The 12-byte header is kept as raw bytes and every flag is read and written
// in place. Service path, method and payload of a message that was read
// refer into the frame's body buffer, which the message keeps alive; setting
// them gives the message its own copy.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace rpc::protocol {

inline constexpr uint8_t kMagicNumber = 0x08;
inline constexpr size_t kHeaderSize = 12;

// Metadata key under which an error reply carries its error text.
inline constexpr std::string_view kErrorKey = "__rpc_error__";
// Request metadata key: milliseconds the caller still allows, decimal text.
inline constexpr std::string_view kServerTimeoutKey = "__ServerTimeout";
// Request metadata key: the caller's credentials, "Bearer <token>" (the HTTP
// doors put the "Authorization" header here).
inline constexpr std::string_view kAuthKey = "__AUTH";

enum class MessageType : uint8_t { Request = 0, Reply = 1 };
enum class MessageStatus : uint8_t { Normal = 0, Error = 1 };
// Codes 2 to 7 name no compressor: refused on reading, cleared on writing.
enum class CompressType : uint8_t { None = 0, Gzip = 1 };
// Codes 6 to 15 name no codec.
enum class SerializeType : uint8_t {
  Raw = 0,
  JSON = 1,
  ProtoBuffer = 2,
  MsgPack = 3,
  Thrift = 4,
  JSONIter = 5,
};

using Header = std::array<uint8_t, kHeaderSize>;
using Metadata = std::map<std::string, std::string, std::less<>>;

// Bytes that either belong to the field or point into a buffer that the
// owning message keeps alive; copying is safe in both cases.
class ByteField {
 public:
  std::string_view view() const { return borrowed_ ? ref_ : std::string_view(own_); }
  void assign(std::string bytes) {
    own_ = std::move(bytes);
    ref_ = {};
    borrowed_ = false;
  }
  void borrow(std::string_view bytes) {
    own_.clear();
    ref_ = bytes;
    borrowed_ = true;
  }

 private:
  std::string own_;
  std::string_view ref_;
  bool borrowed_ = false;
};

// When a compressed payload read from a frame is inflated: as the frame is
// decoded, or later by inflatePayload (frame_parser.h), as part of the call.
enum class InflateWhen { OnRead, Later };

class RpcMessage {
 public:
  // Magic in byte 0, every other header byte 0, no path or method, absent
  // metadata, empty payload.
  RpcMessage() { header_[0] = kMagicNumber; }

  const Header& header() const { return header_; }
  Header& header() { return header_; }

  uint8_t version() const { return header_[1]; }
  void setVersion(uint8_t v) { header_[1] = v; }

  MessageType messageType() const { return static_cast<MessageType>(header_[2] >> 7); }
  void setMessageType(MessageType t) { setBit(0x80, t == MessageType::Reply); }

  bool isHeartbeat() const { return (header_[2] & 0x40) != 0; }
  void setHeartbeat(bool on) { setBit(0x40, on); }

  bool isOneway() const { return (header_[2] & 0x20) != 0; }
  void setOneway(bool on) { setBit(0x20, on); }

  CompressType compressType() const { return static_cast<CompressType>((header_[2] >> 2) & 0x07); }
  void setCompressType(CompressType c) {
    header_[2] =
        static_cast<uint8_t>((header_[2] & ~0x1C) | ((static_cast<uint8_t>(c) & 0x07) << 2));
  }

  MessageStatus status() const { return static_cast<MessageStatus>(header_[2] & 0x03); }
  void setStatus(MessageStatus s) {
    header_[2] = static_cast<uint8_t>((header_[2] & ~0x03) | (static_cast<uint8_t>(s) & 0x03));
  }

  SerializeType serializeType() const { return static_cast<SerializeType>(header_[3] >> 4); }
  void setSerializeType(SerializeType s) {
    header_[3] = static_cast<uint8_t>((header_[3] & 0x0F) | (static_cast<uint8_t>(s) << 4));
  }

  uint64_t seq() const;
  void setSeq(uint64_t seq);

  std::string_view servicePath() const { return path_.view(); }
  void setServicePath(std::string path) { path_.assign(std::move(path)); }
  std::string_view method() const { return method_.view(); }
  void setMethod(std::string method) { method_.assign(std::move(method)); }

  // The payload as sent (before compression) or as read (after decompression;
  // still compressed while payloadDeflated(), see inflatePayload).
  std::string_view payload() const { return payload_.view(); }
  void setPayload(std::string bytes) {
    payload_.assign(std::move(bytes));
    payloadBuffer_.reset();
    deflated_ = false;
  }

  // Absent metadata is not the same as an empty map, though both travel as
  // an empty metadata block.
  bool payloadDeflated() const { return deflated_; }

  const std::optional<Metadata>& metadata() const { return metadata_; }
  std::optional<Metadata>& metadata() { return metadata_; }
  // The value under `key`, or empty when the key or the metadata is absent.
  std::string_view metadataValue(std::string_view key) const;

  // Hands over the frame body the message was read into (null when none),
  // leaving the message without service path, method or payload, which may
  // have pointed into it.
  std::shared_ptr<const std::string> releaseBody() {
    path_.borrow({});
    method_.borrow({});
    payload_.borrow({});
    payloadBuffer_.reset();
    deflated_ = false;
    return std::move(body_);
  }

 private:
  friend Error decodeBody(std::shared_ptr<const std::string> body, RpcMessage& message,
                          InflateWhen when, size_t maxInflated);
  friend Error inflatePayload(RpcMessage& message, size_t maxInflated);
  friend RpcMessage makeReply(const RpcMessage& request);

  void setBit(uint8_t mask, bool on) {
    header_[2] = static_cast<uint8_t>(on ? (header_[2] | mask) : (header_[2] & ~mask));
  }

  Header header_{};
  // Buffers that borrowed fields point into: the frame body, and the
  // decompressed payload when there is one.
  std::shared_ptr<const std::string> body_;
  std::shared_ptr<const std::string> payloadBuffer_;
  ByteField path_;
  ByteField method_;
  ByteField payload_;
  bool deflated_ = false;  // payload_ holds the compressed bytes
  std::optional<Metadata> metadata_;
};

// The start of the reply to `request`: the request's header with the
// compression code cleared and the message-type bit set, its service path and
// method, absent metadata and an empty payload.
RpcMessage makeReply(const RpcMessage& request);

}  // namespace rpc::protocol
