/*
 * Turns the body of a JSON-RPC call into a JsonRpcRequest and writes the reply texts.
 * readJsonRpcRequest runs a one-use RequestReader over the body, which moves a single cursor
 * forward and fills the request member by member, stopping at the first error. JsonRpcEndpoint
 * then passes the method to splitMethod, and the id it kept goes back through one of the two
 * writers, which share appendId.
 */
#include "rpc/http/jsonrpc_record.h"

#include <charconv>

#include "base/json_writer.h"
#include "rpc/codec/json_scanner.h"

namespace rpc::http {
namespace {

// The texts of this door's replies predate the shared scanner and are kept.
constexpr json::ScanTexts kTexts{.withOffset = false, .tooDeep = "json: exceeded max depth"};

class RequestReader : json::Scanner {
 public:
  explicit RequestReader(std::string_view in) : Scanner(in, kTexts) {}

  // A body of just null succeeds and leaves the request empty, so with no id it is then handled as
  // a notification.
  Error readTop(JsonRpcRequest& out) {
    skipSpace();
    if (atEnd()) return Error::failed("EOF");
    if (peek() == 'n') return literal("null");
    if (peek() != '{') return typeError("", "JsonRpcRequest");
    return readObject([&](std::string_view name) { return readMember(name, out); });
  }

 private:
  // Names the JSON value starting at the cursor; a character that starts no
  // value is a syntax error.
  Error typeError(std::string_view field, std::string_view type) const {
    return typeError(kindAt(), field, type);
  }

  Error typeError(std::string_view kind, std::string_view field, std::string_view type) const {
    if (kind.empty()) return syntaxError();
    std::string text = "json: cannot unmarshal ";
    text += kind;
    text += field.empty() ? " into value" : " into field ";
    text += field;
    text += " of type ";
    text += type;
    return Error::failed(std::move(text));
  }

  // A member of another JSON type is read through first, so that a syntax
  // error inside it wins over the type mismatch.
  Error skipMismatch(std::string_view field, std::string_view type) {
    // Taken before skipValue, which moves the cursor past the value.
    std::string_view kind = kindAt();
    if (Error e = skipValue(1)) return e;
    return typeError(kind, field, type);
  }

  Error readStringMember(std::string_view name, std::string& out) {
    if (peek() != '"') return skipMismatch(name, "string");
    std::string_view text;
    if (Error e = readString(text, scratch_)) return e;
    out.assign(text);
    return {};
  }

  // An empty string id is kept as the number 0, so "id":"" is answered with "id":0; it still
  // counts as an id, not as a notification.
  Error readId(std::optional<JsonRpcId>& id) {
    if (peek() == '"') {
      JsonRpcId value;
      if (Error e = readStringMember("id", value.text)) return e;
      value.isString = !value.text.empty();
      id = std::move(value);
      return {};
    }
    if (!atNumber()) return skipMismatch("id", "int64 or string");
    std::string_view digits;
    bool integer = false;
    if (Error e = scanNumber(digits, integer)) return e;
    JsonRpcId value;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value.number);
    // The whole token must be consumed and fit: 1.5 stops at the point, and 9223372036854775808 is
    // out of range, so both fail.
    if (integer && ec == std::errc() && end == digits.data() + digits.size()) {
      id = std::move(value);
      return {};
    }
    return Error::failed("json: cannot unmarshal number " + std::string(digits) +
                         " into field id: want an int64 or a string");
  }

  Error readMember(std::string_view name, JsonRpcRequest& out) {
    if (atEnd()) return syntaxError();
    // Tested before the null check below, so that "params":null is kept as the four bytes null
    // instead of being dropped.
    if (equalsIgnoringCase(name, "params")) {
      size_t start = pos();
      if (Error e = skipValue(1)) return e;
      out.params = input().substr(start, pos() - start);
      return {};
    }
    // Returns without touching the request, so in {"id":1,"id":null} the id stays 1.
    if (peek() == 'n') return literal("null");
    if (equalsIgnoringCase(name, "jsonrpc")) {
      std::string version;
      if (Error e = readStringMember("jsonrpc", version)) return e;
      out.version = std::move(version);
      return {};
    }
    if (equalsIgnoringCase(name, "method")) return readStringMember("method", out.method);
    if (equalsIgnoringCase(name, "id")) return readId(out.id);
    return skipValue(1);
  }

  std::string scratch_;
};

// Without an id the member is left out altogether, not written as null.
void appendId(std::string& out, const JsonRpcId* id) {
  if (!id) return;
  out += ",\"id\":";
  if (id->isString) {
    json::appendString(out, id->text);
  } else {
    json::appendInt(out, id->number);
  }
}

}  // namespace

Error readJsonRpcRequest(std::string_view body, JsonRpcRequest& out) {
  out = JsonRpcRequest();
  if (Error e = RequestReader(body).readTop(out)) return e;
  // Checked only after the whole object has been read, so a syntax error or type mismatch is
  // reported first; a request without a version passes.
  if (out.version && *out.version != "2.0") {
    return Error::failed("invalid RPC version " + *out.version);
  }
  return {};
}

// "a.b.Add" gives "a.b" and "Add". A trailing dot is accepted with an empty name, and on false the
// outputs are untouched.
bool splitMethod(std::string_view method, std::string& servicePath, std::string& name) {
  size_t dot = method.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  servicePath.assign(method.substr(0, dot));
  name.assign(method.substr(dot + 1));
  return true;
}

std::string writeJsonRpcResult(const JsonRpcId* id, std::string_view result) {
  std::string out;
  // The fixed text takes 33 bytes with an id, leaving 15 for its value; a longer one just makes
  // the string grow.
  out.reserve(result.size() + 48);
  out += "{\"jsonrpc\":\"2.0\",\"result\":";
  // Copied in unescaped and unchecked, so anything but one JSON value would break the reply.
  out += result;
  appendId(out, id);
  out += '}';
  return out;
}

std::string writeJsonRpcError(const JsonRpcId* id, int code, std::string_view message) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":";
  json::appendInt(out, code);
  out += ",\"message\":";
  json::appendString(out, message);
  out += ",\"data\":null}";
  appendId(out, id);
  out += '}';
  return out;
}

}  // namespace rpc::http
