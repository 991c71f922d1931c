// What a payload codec encodes from or decodes into: a record, a reference to
// no record (nil), or a byte string (which only the raw-bytes codec takes).
#pragma once

#include <string>
#include <string_view>

#include "base/record.h"

namespace rpc {

class Payload {
 public:
  enum class Kind { Nil, Record, Bytes };

  // Nil.
  Payload() = default;

  static Payload record(RecordRef r) {
    Payload p;
    p.kind_ = Kind::Record;
    p.record_ = r;
    return p;
  }
  template <Record R>
  static Payload of(R& r) {
    return record(RecordRef::of(r));
  }
  // For encoding only: codecs never write through a value they encode.
  template <Record R>
  static Payload of(const R& r) {
    return of(const_cast<R&>(r));
  }
  static Payload bytes(std::string& s) {
    Payload p;
    p.kind_ = Kind::Bytes;
    p.bytes_ = &s;
    return p;
  }
  // For encoding only.
  static Payload bytes(const std::string& s) { return bytes(const_cast<std::string&>(s)); }

  Kind kind() const { return kind_; }
  bool isNil() const { return kind_ == Kind::Nil; }
  const RecordRef& recordRef() const { return record_; }
  std::string* byteString() const { return bytes_; }

  // The name error texts use for what this payload refers to.
  std::string_view typeName() const {
    switch (kind_) {
      case Kind::Record:
        return record_.info->typeName;
      case Kind::Bytes:
        return "[]byte";
      case Kind::Nil:
        break;
    }
    return "nil";
  }

 private:
  Kind kind_ = Kind::Nil;
  RecordRef record_;
  std::string* bytes_ = nullptr;
};

}  // namespace rpc
