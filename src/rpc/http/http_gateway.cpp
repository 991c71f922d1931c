#include "rpc/http/http_gateway.h"

#include <charconv>
#include <chrono>

#include "rpc/console/console.h"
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
  std::string signedDigits = negative ? "-" : "";
  signedDigits += digits;
  auto [end, ec] =
      std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), out, 10);
  if (ec != std::errc()) return syntaxError("strconv.Atoi", text, true);
  return {};
}

// The path of a request target ("/a/b?q" or "http://host/a/b?q"),
// percent-decoded.
bool targetPath(std::string_view target, std::string& out) {
  if (size_t scheme = target.find("://");
      !target.starts_with('/') && scheme != std::string_view::npos) {
    size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view{} : target.substr(slash);
  }
  target = target.substr(0, target.find_first_of("?#"));
  return unescapePath(target, out);
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void markError(HttpResponse& response, const std::string& text) {
  response.set(header::kMessageStatusType, "Error");
  response.set(header::kErrorMessage, text);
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
  if (!request.header(header::kHeartbeat).empty()) message.setHeartbeat(true);
  if (!request.header(header::kOneway).empty()) message.setOneway(true);

  if (std::string_view st = request.header(header::kSerializeType); !st.empty()) {
    int64_t code = 0;
    if (Error e = parseSigned(st, code)) return e;
    message.setSerializeType(static_cast<protocol::SerializeType>(code & 0x0F));
  }
  if (std::string_view meta = request.header(header::kMeta); !meta.empty()) {
    protocol::Metadata metadata;
    if (Error e = parseQuery(meta, metadata)) return e;
    message.metadata() = std::move(metadata);
  }
  if (std::string_view auth = request.header("Authorization"); !auth.empty()) {
    if (!message.metadata()) message.metadata().emplace();
    (*message.metadata())[std::string(kAuthKey)] = std::string(auth);
  }
  message.setServicePath(std::string(request.header(header::kServicePath)));
  message.setMethod(std::string(request.header(header::kServiceMethod)));
  message.setPayload(std::move(request.body));
  return {};
}

void HttpGateway::serve(DoorListener& door) {
  serveDoor(door, shared_from_this());
  console::infof("gateway server closed");
}

void HttpGateway::handle(HttpRequest request, Responder respond) {
  const std::string& method = request.method;
  if (method == "POST" || method == "GET" || method == "PUT") {
    return call(std::move(request), std::move(respond));
  }
  HttpResponse response;
  response.set("Allow", kAllowedMethods);
  if (method != "OPTIONS") {
    response.status = 405;
    response.set("Content-Type", "text/plain; charset=utf-8");
    response.body = "Method Not Allowed\n";
  }
  respond(std::move(response));
}

void HttpGateway::call(HttpRequest request, Responder respond) {
  if (request.header(header::kServicePath).empty()) {
    std::string path;
    if (!targetPath(request.target, path)) {
      HttpResponse bad;
      bad.status = 400;
      bad.set("Content-Type", "text/plain; charset=utf-8");
      bad.body = "Bad Request\n";
      return respond(std::move(bad));
    }
    if (path.starts_with('/')) path.erase(0, 1);
    std::erase_if(request.headers,
                  [](const auto& h) { return equalsIgnoringCase(h.first, header::kServicePath); });
    request.headers.emplace_back(std::string(header::kServicePath), std::move(path));
  }

  protocol::RpcMessage message;
  Error error = requestFromHttp(request, message);

  HttpResponse response;
  response.set(header::kVersion, request.header(header::kVersion));
  response.set(header::kMessageID, request.header(header::kMessageID));
  // After the first failure the later checks only fill their headers.
  auto check = [&](std::string_view name, std::string_view value, const char* failure) {
    if (!value.empty()) {
      response.set(name, value);
    } else if (!error) {
      error = Error::failed(failure);
    }
  };
  check(header::kServicePath, request.header(header::kServicePath), "empty servicepath");
  check(header::kServiceMethod, request.header(header::kServiceMethod), "empty servicemethod");
  check(header::kSerializeType, request.header(header::kSerializeType), "empty serialized type");

  if (error) {
    for (const auto& [name, value] : request.headers) {
      if (value.empty() || name.size() < kHeaderPrefix.size() ||
          !equalsIgnoringCase(std::string_view(name).substr(0, kHeaderPrefix.size()),
                              kHeaderPrefix)) {
        continue;
      }
      if (response.header(name).empty()) response.set(name, value);
    }
    markError(response, error.text());
    return respond(std::move(response));
  }

  server_.workers().submit([self = shared_from_this(), connection = request.connection,
                            message = std::move(message), response = std::move(response),
                            respond = std::move(respond)]() mutable {
    CallContext ctx;
    ctx.connection = std::move(connection);
    ctx.readTime = nowNanos();
    if (message.metadata()) ctx.requestMetadata = *message.metadata();
    CallResult result = self->server_.dispatchCall(ctx, message);
    if (result.error) {
      console::warnf("%s gateway request: %v", kTransportPrefix, result.error.text());
      markError(response, result.error.text());
      response.status = 500;
      return respond(std::move(response));
    }
    protocol::RpcMessage& reply = result.reply;
    if (!ctx.replyMetadata.empty()) {
      if (!reply.metadata()) {
        reply.metadata() = std::move(ctx.replyMetadata);
      } else {
        for (auto& [key, value] : ctx.replyMetadata) (*reply.metadata())[key] = value;
      }
    }
    response.set(header::kMeta, reply.metadata() ? encodeQuery(*reply.metadata()) : std::string());
    response.body = std::string(reply.payload());
    respond(std::move(response));
  });
}

}  // namespace rpc::http
