/*
 * Builds a request message from HTTP headers, with two strict number parsers that quote the
 * offending text in their errors. A header that reads as empty leaves the message's default in
 * place. The body is moved out last, so a header error leaves it in the request, though the
 * message may be partly filled.
 */
#include "rpc/http/gateway_request.h"

#include <charconv>

#include "rpc/http/query_form.h"

namespace rpc::http {

namespace {

Error syntaxError(std::string_view function, std::string_view text, bool range) {
  std::string out(function);
  out += ": parsing \"";
  out += text;
  out += range ? "\": value out of range" : "\": invalid syntax";
  return Error::failed(std::move(out));
}

Error parseUnsigned(std::string_view text, uint64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 10);
  // from_chars stops at the first character that is not a digit. Too many digits followed by a
  // letter are therefore a syntax error, not a range error.
  if (ec == std::errc::result_out_of_range && end == text.data() + text.size()) {
    return syntaxError("strconv.ParseUint", text, true);
  }
  if (ec != std::errc() || end != text.data() + text.size()) {
    return syntaxError("strconv.ParseUint", text, false);
  }
  return {};
}

Error parseSigned(std::string_view text, int64_t& out) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return syntaxError("strconv.Atoi", text, false);
  }
  // from_chars takes no '+', so that sign is dropped, while '-' is put back so that INT64_MIN
  // still parses. With only digits left, the one possible failure is the range.
  std::string signedDigits = negative ? "-" : "";
  signedDigits += digits;
  auto [end, ec] =
      std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), out, 10);
  if (ec != std::errc()) return syntaxError("strconv.Atoi", text, true);
  return {};
}

}  // namespace

Error requestFromHttp(HttpRequest& request, protocol::RpcMessage& message) {
  message = protocol::RpcMessage();
  message.setMessageType(protocol::MessageType::Request);

  if (std::string_view id = request.header(header::kMessageID); !id.empty()) {
    uint64_t seq = 0;
    if (Error e = parseUnsigned(id, seq)) return e;
    message.setSeq(seq);
  }
  // Any non-empty text sets the flag, even "0" or "false".
  if (!request.header(header::kHeartbeat).empty()) message.setHeartbeat(true);
  if (!request.header(header::kOneway).empty()) message.setOneway(true);

  if (std::string_view st = request.header(header::kSerializeType); !st.empty()) {
    int64_t code = 0;
    if (Error e = parseSigned(st, code)) return e;
    // Only the low four bits count: 19 becomes 3.
    message.setSerializeType(static_cast<protocol::SerializeType>(code & 0x0F));
  }
  if (std::string_view meta = request.header(header::kMeta); !meta.empty()) {
    protocol::Metadata metadata;
    if (Error e = parseQuery(meta, metadata)) return e;
    message.metadata() = std::move(metadata);
  }
  if (std::string_view auth = request.header("Authorization"); !auth.empty()) {
    // Without a metadata header there is no map yet. Coming after that header, Authorization
    // replaces an entry of the same key.
    if (!message.metadata()) message.metadata().emplace();
    (*message.metadata())[std::string(kAuthKey)] = std::string(auth);
  }
  message.setServicePath(std::string(request.header(header::kServicePath)));
  message.setMethod(std::string(request.header(header::kServiceMethod)));
  message.setPayload(std::move(request.body));
  return {};
}

}  // namespace rpc::http
