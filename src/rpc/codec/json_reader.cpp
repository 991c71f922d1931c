#include "rpc/codec/json_reader.h"

#include <charconv>
#include <cstdint>
#include <string>

#include "rpc/codec/json_scanner.h"

namespace rpc::json {
namespace {

class Parser : Scanner {
 public:
  explicit Parser(std::string_view in) : Scanner(in) {}

  Error readTop(const RecordInfo& info, void* record) {
    skipSpace();
    if (atEnd()) return Error::failed("EOF");
    if (peek() == 'n') return literal("null");
    if (peek() != '{') return typeError(std::string(info.typeName));
    return readObject(info, record);
  }

 private:
  // Names the JSON value starting at the cursor, for type errors.
  Error typeError(const std::string& target) const {
    std::string_view what = kindAt();
    if (what.empty()) return syntaxError();
    return Error::failed("json: cannot decode " + std::string(what) + " into " + target);
  }

  // Reads an integer; null leaves v as it was.
  Error readInt(int64_t& v, std::string_view field) {
    if (atEnd()) return syntaxError();
    if (peek() == 'n') return literal("null");
    if (!atNumber()) return typeError("int64 field " + std::string(field));
    std::string_view text;
    bool isInteger;
    if (Error e = scanNumber(text, isInteger)) return e;
    if (isInteger) {
      auto r = std::from_chars(text.data(), text.data() + text.size(), v);
      if (r.ec == std::errc()) return {};
      return Error::failed("json: number " + std::string(text) + " overflows int64 field " +
                           std::string(field));
    }
    return Error::failed("json: cannot decode number " + std::string(text) + " into int64 field " +
                         std::string(field));
  }

  Error readStringField(std::string& s, std::string_view field) {
    if (atEnd()) return syntaxError();
    if (peek() == 'n') return literal("null");
    if (peek() != '"') return typeError("string field " + std::string(field));
    std::string_view text;
    if (Error e = readString(text, scratch_)) return e;
    s.assign(text);
    return {};
  }

  Error readList(IntList& list, std::string_view field) {
    if (atEnd()) return syntaxError();
    if (peek() == 'n') {
      list.reset();
      return literal("null");
    }
    if (peek() != '[') return typeError("int64 list field " + std::string(field));
    std::vector<int64_t>& out = list.emplace();
    return readArray([&]() -> Error {
      int64_t v = 0;
      if (Error e = readInt(v, field)) return e;
      out.push_back(v);
      return {};
    });
  }

  const FieldInfo* findField(const RecordInfo& info, std::string_view key, size_t& hint) const {
    if (const FieldInfo* f = info.find(key, hint)) return f;
    for (const FieldInfo& f : info.fields) {
      if (equalsIgnoringCase(f.name, key)) return &f;
    }
    return nullptr;
  }

  Error readObject(const RecordInfo& info, void* record) {
    size_t hint = 0;
    return Scanner::readObject([&](std::string_view key) -> Error {
      const FieldInfo* f = findField(info, key, hint);
      if (f == nullptr) return skipValue(1);
      switch (f->kind) {
        case FieldKind::Int:
          return readInt(f->asInt(record), f->name);
        case FieldKind::String:
          return readStringField(f->asString(record), f->name);
        case FieldKind::IntList:
          return readList(f->asList(record), f->name);
      }
      return {};
    });
  }

  std::string scratch_;
};

}  // namespace

Error readRecord(std::string_view in, const RecordInfo& info, void* record) {
  return Parser(in).readTop(info, record);
}

}  // namespace rpc::json
