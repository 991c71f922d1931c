#include "rpc/http/jsonrpc_record.h"

#include <charconv>

#include "rpc/codec/json_writer.h"
#include "rpc/http/http_message.h"

namespace rpc::http {
namespace {

constexpr int kMaxDepth = 1000;

class Scanner {
 public:
  explicit Scanner(std::string_view in) : in_(in) {}

  Error readTop(JsonRpcRequest& out) {
    skipSpace();
    if (atEnd()) return Error::failed("EOF");
    if (peek() == 'n') return literal("null");
    if (peek() != '{') return typeError(kindAt(), "", "JsonRpcRequest");
    return readObject(out);
  }

 private:
  bool atEnd() const { return pos_ >= in_.size(); }
  char peek() const { return in_[pos_]; }

  void skipSpace() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
      ++pos_;
  }

  Error syntaxError() const {
    if (atEnd()) return Error::failed("unexpected EOF");
    auto c = static_cast<unsigned char>(peek());
    std::string text = "json: invalid character ";
    if (c >= 0x20 && c < 0x7F) {
      text += '\'';
      text += static_cast<char>(c);
      text += '\'';
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      text += "0x";
      if (c >= 0x10) text += kHex[c >> 4];
      text += kHex[c & 0x0F];
    }
    return Error::failed(std::move(text));
  }

  static Error typeError(std::string_view kind, std::string_view field, std::string_view type) {
    std::string text = "json: cannot unmarshal ";
    text += kind;
    text += field.empty() ? " into value" : " into field ";
    text += field;
    text += " of type ";
    text += type;
    return Error::failed(std::move(text));
  }

  std::string_view kindAt() const {
    switch (peek()) {
      case '{':
        return "object";
      case '[':
        return "array";
      case '"':
        return "string";
      case 't':
      case 'f':
        return "bool";
      default:
        return "number";
    }
  }

  Error literal(std::string_view word) {
    for (char c : word) {
      if (atEnd() || peek() != c) return syntaxError();
      ++pos_;
    }
    return {};
  }

  static void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  bool hex4(uint32_t& out) {
    if (in_.size() - pos_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      char c = in_[pos_ + i];
      int v = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (v < 0) return false;
      out = out * 16 + static_cast<uint32_t>(v);
    }
    pos_ += 4;
    return true;
  }

  // At the opening quote; out may be null to skip the string.
  Error readString(std::string* out) {
    ++pos_;
    while (true) {
      if (atEnd()) return syntaxError();
      char c = peek();
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (static_cast<unsigned char>(c) < 0x20) return syntaxError();
      if (c != '\\') {
        if (out) out->push_back(c);
        ++pos_;
        continue;
      }
      ++pos_;
      if (atEnd()) return syntaxError();
      char e = peek();
      ++pos_;
      char plain = 0;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          plain = e;
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(cp)) return syntaxError();
          if (cp >= 0xD800 && cp < 0xDC00 && in_.substr(pos_, 2) == "\\u") {
            size_t save = pos_;
            pos_ += 2;
            uint32_t low = 0;
            if (hex4(low) && low >= 0xDC00 && low < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = save;
              cp = 0xFFFD;
            }
          } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;
          }
          if (out) appendUtf8(*out, cp);
          continue;
        }
        default:
          --pos_;
          return syntaxError();
      }
      if (out) out->push_back(plain);
    }
  }

  bool isDigit(char c) const { return c >= '0' && c <= '9'; }

  // Sets isInteger when the number has no fraction or exponent.
  Error skipNumber(bool& isInteger) {
    isInteger = true;
    if (peek() == '-') ++pos_;
    if (atEnd() || !isDigit(peek())) return syntaxError();
    if (peek() == '0') {
      ++pos_;
    } else {
      while (!atEnd() && isDigit(peek())) ++pos_;
    }
    if (!atEnd() && peek() == '.') {
      isInteger = false;
      ++pos_;
      if (atEnd() || !isDigit(peek())) return syntaxError();
      while (!atEnd() && isDigit(peek())) ++pos_;
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      isInteger = false;
      ++pos_;
      if (!atEnd() && (peek() == '+' || peek() == '-')) ++pos_;
      if (atEnd() || !isDigit(peek())) return syntaxError();
      while (!atEnd() && isDigit(peek())) ++pos_;
    }
    return {};
  }

  Error skipValue(int depth) {
    if (depth > kMaxDepth) return Error::failed("json: exceeded max depth");
    skipSpace();
    if (atEnd()) return syntaxError();
    char c = peek();
    if (c == '"') return readString(nullptr);
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    if (c == '-' || isDigit(c)) {
      bool integer = false;
      return skipNumber(integer);
    }
    if (c != '{' && c != '[') return syntaxError();
    char close = c == '{' ? '}' : ']';
    ++pos_;
    skipSpace();
    if (!atEnd() && peek() == close) {
      ++pos_;
      return {};
    }
    while (true) {
      if (close == '}') {
        skipSpace();
        if (atEnd() || peek() != '"') return syntaxError();
        if (Error e = readString(nullptr)) return e;
        skipSpace();
        if (atEnd() || peek() != ':') return syntaxError();
        ++pos_;
      }
      if (Error e = skipValue(depth + 1)) return e;
      skipSpace();
      if (atEnd()) return syntaxError();
      if (peek() == close) {
        ++pos_;
        return {};
      }
      if (peek() != ',') return syntaxError();
      ++pos_;
    }
  }

  Error readStringMember(std::string_view name, std::string& out) {
    if (peek() != '"') {
      size_t start = pos_;
      if (Error e = skipValue(1)) return e;
      return typeError(Scanner(in_.substr(start)).kindAt(), name, "string");
    }
    out.clear();
    return readString(&out);
  }

  Error readId(std::optional<JsonRpcId>& id) {
    size_t start = pos_;
    if (peek() == '"') {
      JsonRpcId value;
      value.isString = true;
      if (Error e = readString(&value.text)) return e;
      if (value.text.empty()) value.isString = false;
      id = std::move(value);
      return {};
    }
    if (peek() == '-' || isDigit(peek())) {
      bool integer = false;
      if (Error e = skipNumber(integer)) return e;
      JsonRpcId value;
      std::string_view digits = in_.substr(start, pos_ - start);
      auto [end, ec] =
          std::from_chars(digits.data(), digits.data() + digits.size(), value.number, 10);
      if (integer && ec == std::errc() && end == digits.data() + digits.size()) {
        id = std::move(value);
        return {};
      }
      return Error::failed("json: cannot unmarshal number " + std::string(digits) +
                           " into field id: want an int64 or a string");
    }
    if (Error e = skipValue(1)) return e;
    return typeError(Scanner(in_.substr(start)).kindAt(), "id", "int64 or string");
  }

  Error readMember(std::string_view name, JsonRpcRequest& out) {
    skipSpace();
    if (atEnd()) return syntaxError();
    bool isNull = peek() == 'n';
    if (equalsIgnoringCase(name, "params")) {
      size_t start = pos_;
      if (Error e = skipValue(1)) return e;
      out.params = in_.substr(start, pos_ - start);
      return {};
    }
    if (isNull) return literal("null");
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

  Error readObject(JsonRpcRequest& out) {
    ++pos_;
    skipSpace();
    if (!atEnd() && peek() == '}') {
      ++pos_;
      return {};
    }
    std::string name;
    while (true) {
      skipSpace();
      if (atEnd() || peek() != '"') return syntaxError();
      name.clear();
      if (Error e = readString(&name)) return e;
      skipSpace();
      if (atEnd() || peek() != ':') return syntaxError();
      ++pos_;
      if (Error e = readMember(name, out)) return e;
      skipSpace();
      if (atEnd()) return syntaxError();
      if (peek() == '}') {
        ++pos_;
        return {};
      }
      if (peek() != ',') return syntaxError();
      ++pos_;
    }
  }

  std::string_view in_;
  size_t pos_ = 0;
};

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
  if (Error e = Scanner(body).readTop(out)) return e;
  if (out.version && *out.version != "2.0") {
    return Error::failed("invalid RPC version " + *out.version);
  }
  return {};
}

bool splitMethod(std::string_view method, std::string& servicePath, std::string& name) {
  size_t dot = method.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  servicePath.assign(method.substr(0, dot));
  name.assign(method.substr(dot + 1));
  return true;
}

std::string writeJsonRpcResult(const JsonRpcId* id, std::string_view result) {
  std::string out;
  out.reserve(result.size() + 48);
  out += "{\"jsonrpc\":\"2.0\",\"result\":";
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
