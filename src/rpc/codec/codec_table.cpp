/*
 * Maps a small integer code to one of six shared codec objects that turn a Payload into bytes and
 * back. The JSON and MessagePack codecs encode a record or nil but decode only into a record, and
 * leave the field work to the json and msgpack functions. The raw codec takes byte strings alone,
 * and the other two refuse every value. CodecTable::find is the one way in: it hands out pointers
 * to const objects with static lifetime, so callers share them and must not delete them.
 */
#include <array>

#include "base/json_writer.h"
#include "rpc/codec/json_reader.h"
#include "rpc/codec/msgpack_reader.h"
#include "rpc/codec/msgpack_writer.h"
#include "rpc/codec/payload_codec.h"

namespace rpc {
namespace {

Error refuseBytes(std::string_view codec) {
  return Error::failed(std::string(codec) + ": []byte is not a record");
}

// Codecs of records decode only into a record.
Error checkTarget(const Payload& target, std::string_view codec) {
  // Only a record reaches the empty Error at the end, which means success. Both record decoders
  // run this check first because they use recordRef() right after it.
  switch (target.kind()) {
    case Payload::Kind::Bytes:
      return refuseBytes(codec);
    case Payload::Kind::Nil:
      return Error::failed(std::string(codec) + ": no record to decode into");
    case Payload::Kind::Record:
      break;
  }
  return {};
}

// Passes byte strings through unchanged; refuses everything else.
class RawBytesCodec final : public PayloadCodec {
 public:
  Error encode(const Payload& value, std::string& out) const override {
    if (value.kind() != Payload::Kind::Bytes) return notBytes(value);
    // Appends, so bytes already in out stay in front. Decoding below replaces the old content of
    // its target instead.
    out.append(*value.byteString());
    return {};
  }
  Error decode(std::string_view bytes, const Payload& target) const override {
    if (target.kind() != Payload::Kind::Bytes) return notBytes(target);
    target.byteString()->assign(bytes);
    return {};
  }

 private:
  static Error notBytes(const Payload& p) {
    return Error::failed(std::string(p.typeName()) + " is not a byte string");
  }
};

// JSON in two forms chosen by plain_: false escapes HTML characters and adds no newline, true
// leaves them unescaped and ends the output with a newline. Decoding is the same for both.
class JsonCodec final : public PayloadCodec {
 public:
  explicit JsonCodec(bool plain) : plain_(plain) {}

  Error encode(const Payload& value, std::string& out) const override {
    switch (value.kind()) {
      case Payload::Kind::Bytes:
        return refuseBytes("json");
      case Payload::Kind::Nil:
        out.append("null");
        break;
      case Payload::Kind::Record:
        json::appendRecord(out, *value.recordRef().info, value.recordRef().ptr,
                           {.escapeHtml = !plain_});
        break;
    }
    // Runs for nil as well as for a record, so a nil payload in the plain form is the five bytes
    // of null and the newline.
    if (plain_) out.push_back('\n');
    return {};
  }
  Error decode(std::string_view bytes, const Payload& target) const override {
    if (Error e = checkTarget(target, "json")) return e;
    // The default options read just the first value, so the newline that the plain form adds does
    // not disturb decoding.
    return json::readRecord(bytes, *target.recordRef().info, target.recordRef().ptr);
  }

 private:
  bool plain_;
};

class MsgPackCodec final : public PayloadCodec {
 public:
  Error encode(const Payload& value, std::string& out) const override {
    switch (value.kind()) {
      case Payload::Kind::Bytes:
        return refuseBytes("msgpack");
      case Payload::Kind::Nil:
        msgpack::appendNil(out);
        break;
      case Payload::Kind::Record:
        msgpack::appendRecord(out, *value.recordRef().info, value.recordRef().ptr);
        break;
    }
    return {};
  }
  Error decode(std::string_view bytes, const Payload& target) const override {
    if (Error e = checkTarget(target, "msgpack")) return e;
    return msgpack::Reader(bytes).readRecord(*target.recordRef().info, target.recordRef().ptr);
  }
};

// No value of this system serializes itself as a protocol-buffer message.
class ProtoBufferCodec final : public PayloadCodec {
 public:
  Error encode(const Payload& value, std::string&) const override {
    return Error::failed(std::string(value.typeName()) +
                         " is neither proto.Marshaler nor proto.Message");
  }
  Error decode(std::string_view, const Payload& target) const override {
    return Error::failed(std::string(target.typeName()) +
                         " is neither proto.Unmarshaler nor proto.Message");
  }
};

// No value of this system is a Thrift structure.
class ThriftCodec final : public PayloadCodec {
 public:
  Error encode(const Payload&, std::string&) const override {
    return Error::failed("type assertion failed");
  }
  Error decode(std::string_view, const Payload&) const override {
    return Error::failed("type assertion failed");
  }
};

}  // namespace

// The code is an index into the table, so the order of the entries fixes what each code means: 1
// is JSON with HTML escaping, 3 is MessagePack, 5 is plain JSON. A new codec belongs at the end,
// since inserting one earlier would renumber those after it.
const PayloadCodec* CodecTable::find(int code) {
  static const RawBytesCodec raw;
  static const JsonCodec json(false);
  static const ProtoBufferCodec proto;
  static const MsgPackCodec msgpack;
  static const ThriftCodec thrift;
  static const JsonCodec jsonPlain(true);
  static const std::array<const PayloadCodec*, 6> table = {&raw,     &json,   &proto,
                                                           &msgpack, &thrift, &jsonPlain};
  // Must come before the cast, which would turn a negative code into a huge index. Codes such as
  // -1 or 6 give null, which the caller has to test for.
  if (code < 0 || code >= static_cast<int>(table.size())) return nullptr;
  return table[static_cast<size_t>(code)];
}

}  // namespace rpc
