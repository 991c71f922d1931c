/*
 * Fills a record, described at run time by its RecordInfo, straight from JSON text without
 * building a tree. readRecord makes a Parser for one read; readTop checks the top value, and
 * readObject matches each key to a field and passes the value to the reader for that field's kind.
 * Type mismatches go through mismatch(), which either ends the read or keeps the first one and
 * goes on. Fields are written as they are met, so a failed read can leave the record partly
 * filled.
 */
#include "rpc/codec/json_reader.h"

#include <charconv>
#include <cstdint>
#include <string>

#include "rpc/codec/json_scanner.h"

namespace rpc::json {
namespace {

class Parser : Scanner {
 public:
  Parser(std::string_view in, const ReadOptions& options) : Scanner(in), options_(options) {}

  Error readTop(const RecordInfo& info, void* record) {
    Error e = readValue(info, record);
    // Without wholeDocument the rest of the input is not looked at: "{} x" succeeds here, while as
    // a whole document it fails at the x.
    if (!options_.wholeDocument) return e;
    if (!e) {
      skipSpace();
      if (!atEnd()) e = syntaxError();
    }
    // Every error that reaches here is one of syntax: mismatches are kept.
    if (e) return Error::failed(std::string(options_.syntaxPrefix) + e.text());
    // Still empty when no mismatch was kept, so the same return also reports success.
    return std::move(firstMismatch_);
  }

 private:
  Error readValue(const RecordInfo& info, void* record) {
    skipSpace();
    if (atEnd()) return Error::failed("EOF");
    if (peek() == 'n') return literal("null");
    if (peek() != '{') return typeError(nullptr, std::string(info.typeName));
    return readObject(info, record);
  }

  // The value at the cursor has another JSON type than `field` (null: the
  // record itself), named `target` in the texts of this reader.
  Error typeError(const FieldInfo* field, const std::string& target) {
    // Callers deal with null before coming here, so an empty kind means that no JSON value starts
    // at the cursor.
    std::string_view what = kindAt();
    if (what.empty()) return syntaxError();
    if (!options_.mismatch) {
      return mismatch(Error::failed("json: cannot decode " + std::string(what) + " into " + target),
                      false);
    }
    // Stays empty unless the value is a number. Scanning one moves the cursor past it, and the
    // non-empty text then tells mismatch() not to skip the value a second time.
    std::string_view number;
    if (atNumber()) {
      bool isInteger;
      if (Error e = scanNumber(number, isInteger)) return e;
    }
    return mismatch(options_.mismatch(Mismatch{what, number, field}), !number.empty());
  }

  // A number already read that does not fit an int64 field.
  Error numberError(const FieldInfo& field, std::string_view text, std::string codecText) {
    if (options_.mismatch) {
      return mismatch(options_.mismatch(Mismatch{"number", text, &field}), true);
    }
    return mismatch(Error::failed(std::move(codecText)), true);
  }

  // Outside a whole document the first mismatch ends the read. In one, the
  // value is passed over, the first mismatch kept, and reading goes on so
  // that a later syntax error still wins.
  Error mismatch(Error e, bool valueRead) {
    if (!options_.wholeDocument) return e;
    if (!valueRead) {
      // The skipped value is still checked, and a syntax error inside it takes precedence over the
      // mismatch.
      if (Error s = skipValue(1)) return s;
    }
    if (!firstMismatch_) firstMismatch_ = std::move(e);
    return {};
  }

  // Reads an integer; null leaves v as it was.
  Error readInt(int64_t& v, const FieldInfo& field) {
    // peek() does not check bounds, so the end has to be ruled out first.
    if (atEnd()) return syntaxError();
    if (peek() == 'n') return literal("null");
    if (!atNumber()) return typeError(&field, "int64 field " + std::string(field.name));
    std::string_view text;
    bool isInteger;
    if (Error e = scanNumber(text, isInteger)) return e;
    // Judged by spelling, not by value: 1.0 and 1e3 are refused although they are whole.
    // 9223372036854775807 is stored, while 9223372036854775808 is out of range, leaves v unchanged
    // and goes to numberError.
    if (isInteger) {
      auto r = std::from_chars(text.data(), text.data() + text.size(), v);
      if (r.ec == std::errc()) return {};
      return numberError(field, text,
                         "json: number " + std::string(text) + " overflows int64 field " +
                             std::string(field.name));
    }
    return numberError(field, text,
                       "json: cannot decode number " + std::string(text) + " into int64 field " +
                           std::string(field.name));
  }

  Error readStringField(std::string& s, const FieldInfo& field) {
    if (atEnd()) return syntaxError();
    if (peek() == 'n') return literal("null");
    if (peek() != '"') return typeError(&field, "string field " + std::string(field.name));
    std::string_view text;
    if (Error e = readString(text, scratch_)) return e;
    s.assign(text);
    return {};
  }

  Error readList(IntList& list, const FieldInfo& field) {
    if (atEnd()) return syntaxError();
    if (peek() == 'n') {
      list.reset();
      return literal("null");
    }
    if (peek() != '[') return typeError(&field, "int64 list field " + std::string(field.name));
    // emplace() starts a new list, so a repeated member replaces the earlier elements instead of
    // adding to them. An empty array gives a list that is present but empty, unlike null.
    std::vector<int64_t>& out = list.emplace();
    return readArray([&]() -> Error {
      // Starts at 0 because a null element leaves v alone: [1,null] is read as 1 and 0. A
      // mismatched element that is kept for later also adds a 0.
      int64_t v = 0;
      if (Error e = readInt(v, field)) return e;
      out.push_back(v);
      return {};
    });
  }

  // The exact match is tried first; failing that, the first field in the order of info.fields that
  // matches without regard to case wins.
  const FieldInfo* findField(const RecordInfo& info, std::string_view key, size_t& hint) const {
    if (const FieldInfo* f = info.find(key, hint)) return f;
    for (const FieldInfo& f : info.fields) {
      if (equalsIgnoringCase(f.name, key)) return &f;
    }
    return nullptr;
  }

  Error readObject(const RecordInfo& info, void* record) {
    size_t hint = 0;
    // Qualified because the method being defined hides the base one of the same name. A member
    // that occurs twice is read twice into the same field, so the later value overwrites the
    // earlier.
    return Scanner::readObject([&](std::string_view key) -> Error {
      const FieldInfo* f = findField(info, key, hint);
      if (f == nullptr) return skipValue(1);
      switch (f->kind) {
        case FieldKind::Int:
          return readInt(f->asInt(record), *f);
        case FieldKind::String:
          return readStringField(f->asString(record), *f);
        case FieldKind::IntList:
          return readList(f->asList(record), *f);
      }
      return {};
    });
  }

  // A reference, so the options must outlive the Parser; they do, as readRecord uses the Parser
  // within a single expression.
  const ReadOptions& options_;
  Error firstMismatch_;
  // Reused by each string field, whose text is copied out before the next one overwrites it.
  // Skipped strings use the separate buffer inside Scanner.
  std::string scratch_;
};

}  // namespace

Error readRecord(std::string_view in, const RecordInfo& info, void* record,
                 const ReadOptions& options) {
  return Parser(in, options).readTop(info, record);
}

}  // namespace rpc::json
