/*
 * Converts a value between JSON text and MessagePack bytes. fromJson parses the text into a tree
 * that keeps member order, and writeJsonValue walks that tree; toJson builds no tree, as
 * writeMsgPackValue reads header after header and writes text at once. Both walks recurse once per
 * nesting level and give up beyond kMaxConvertDepth. Output collects in a local string that is
 * returned only on success, so callers do not see a partial result.
 */
#include "rpc/codec/msgpack_json.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/json_writer.h"
#include "rpc/codec/msgpack_reader.h"
#include "rpc/codec/msgpack_writer.h"

namespace rpc::msgpack {
namespace {

using Json = nlohmann::ordered_json;

Error tooDeep() {
  return Error::failed("msgpack: nesting deeper than 1000 levels");
}

Error writeJsonValue(const Json& j, std::string& out, int depth) {
  if (depth > kMaxConvertDepth) return tooDeep();
  switch (j.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      appendNil(out);
      break;
    case Json::value_t::boolean:
      appendBool(out, j.get<bool>());
      break;
    // The parser uses this type for negative integers and number_unsigned for the others, so
    // values up to 18446744073709551615 stay exact. Integers beyond 64 bits arrive as floating
    // point.
    case Json::value_t::number_integer:
      appendInt(out, j.get<int64_t>());
      break;
    case Json::value_t::number_unsigned:
      appendUint(out, j.get<uint64_t>());
      break;
    case Json::value_t::number_float:
      appendDouble(out, j.get<double>());
      break;
    case Json::value_t::string:
      appendString(out, j.get_ref<const std::string&>());
      break;
    case Json::value_t::binary:
      return Error::failed("msgpack: binary JSON values are not supported");
    case Json::value_t::array:
      appendArrayHeader(out, static_cast<uint32_t>(j.size()));
      for (const Json& item : j) {
        if (Error e = writeJsonValue(item, out, depth + 1)) return e;
      }
      break;
    case Json::value_t::object:
      // The header counts pairs, not keys and values separately, and must match what follows:
      // {"a":1} has a count of 1 followed by two values.
      appendMapHeader(out, static_cast<uint32_t>(j.size()));
      for (const auto& [key, item] : j.items()) {
        appendString(out, key);
        if (Error e = writeJsonValue(item, out, depth + 1)) return e;
      }
      break;
  }
  return {};
}

void appendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out.append("null");  // JSON has no NaN or infinity
    return;
  }
  char buf[32];
  // Without a precision this gives the shortest text that reads back as the same double, which
  // fits the buffer. 0.1 stays 0.1, but 1.0 becomes 1, which fromJson would turn into an integer.
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, r.ptr);
}

// Consumes exactly one value, with all its children, so that the next readHeader call starts at
// the following sibling or key.
Error writeMsgPackValue(Reader& in, std::string& out, int depth) {
  if (depth > kMaxConvertDepth) return tooDeep();
  Header h;
  if (Error e = in.readHeader(h)) return e;
  switch (h.type) {
    case Header::Nil:
      out.append("null");
      break;
    case Header::Bool:
      out.append(h.u ? "true" : "false");
      break;
    case Header::Int:
      json::appendInt(out, h.i);
      break;
    case Header::Uint:
      out.append(std::to_string(h.u));
      break;
    case Header::Float:
      appendDouble(out, h.d);
      break;
    case Header::Str:
    case Header::Bin:
      // Binary data becomes an ordinary JSON string, so converting back gives a string and the
      // distinction is lost.
      json::appendString(out, h.bytes, {.escapeHtml = false});
      break;
    case Header::Ext:
      return Error::failed("msgpack: extension values have no JSON form");
    case Header::Array:
      out.push_back('[');
      for (uint64_t k = 0; k < h.count; ++k) {
        if (k) out.push_back(',');
        if (Error e = writeMsgPackValue(in, out, depth + 1)) return e;
      }
      out.push_back(']');
      break;
    case Header::Map:
      out.push_back('{');
      for (uint64_t k = 0; k < h.count; ++k) {
        if (k) out.push_back(',');
        Header key;
        if (Error e = in.readHeader(key)) return e;
        // JSON keys must be strings, so an integer key 7 is written as "7". Keys are not compared,
        // so a map holding both 7 and "7" yields that member twice. Other key types have no agreed
        // text and fail.
        if (key.type == Header::Str || key.type == Header::Bin) {
          json::appendString(out, key.bytes, {.escapeHtml = false});
        } else if (key.type == Header::Int || key.type == Header::Uint) {
          out.push_back('"');
          out.append(key.type == Header::Int ? std::to_string(key.i) : std::to_string(key.u));
          out.push_back('"');
        } else {
          return Error::failed("msgpack: map key with code " + std::to_string(key.code) +
                               " has no JSON form");
        }
        out.push_back(':');
        if (Error e = writeMsgPackValue(in, out, depth + 1)) return e;
      }
      out.push_back('}');
      break;
  }
  return {};
}

}  // namespace

base::Result<std::string> fromJson(std::string_view json) {
  // Returning false from the callback makes the parser drop values, not stop, so this flag records
  // why. Limiting depth while parsing keeps an overly deep tree from being built before the
  // recursive walk.
  bool deep = false;
  Json::parser_callback_t limit = [&deep](int depth, Json::parse_event_t, Json&) {
    if (depth > kMaxConvertDepth) deep = true;
    return !deep;
  };
  Json parsed;
  try {
    // Throws on bad syntax, including anything but blanks after the value; the catch turns that
    // into an Error.
    parsed = Json::parse(json, limit);
  } catch (const Json::exception& e) {
    return Error::failed(std::string("json: ") + e.what());
  }
  // Has to precede any use of parsed, which lacks the dropped values once the limit was hit. A
  // syntax error found in the same text has already been returned instead.
  if (deep) return tooDeep();
  std::string out;
  if (Error e = writeJsonValue(parsed, out, 0)) return e;
  return out;
}

base::Result<std::string> toJson(std::string_view bytes) {
  std::string out;
  Reader in(bytes);
  // Converts the first value only; bytes after it are not examined.
  if (Error e = writeMsgPackValue(in, out, 0)) return e;
  return out;
}

}  // namespace rpc::msgpack
