/*
 * Turns an HTTP request into one RPC call and the reply back into an HTTP response. Requests with
 * an accepted method get their service path from the URL if no header gives it, are converted to a
 * message and checked, and are then submitted to the server. The message, the partly filled
 * response and the responder move into that job, which answers when the call ends. A request that
 * fails the checks is answered with error headers under status 200, a failed call with the same
 * headers under 500.
 */
#include "rpc/http/http_gateway.h"

#include "base/console.h"
#include "base/escape_text.h"
#include "base/url_query.h"
#include "rpc/http/handler_guard.h"
#include "rpc/http/query_form.h"

namespace rpc::http {

namespace {

// The path of a request target ("/a/b?q" or "http://host/a/b?q"),
// percent-decoded.
base::Result<std::string> targetPath(std::string_view target) {
  if (size_t scheme = target.find("://");
      !target.starts_with('/') && scheme != std::string_view::npos) {
    size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view{} : target.substr(slash);
  }
  // The query is cut off before decoding, so an escaped question mark (%3F) stays part of the
  // path.
  target = target.substr(0, target.find_first_of("?#"));
  return base::url::unescape(target, base::url::Part::Path);
}

void markError(HttpResponse& response, const std::string& text) {
  response.set(header::kMessageStatusType, "Error");
  response.set(header::kErrorMessage, text);
}

}  // namespace

void HttpGateway::doorClosed() {
  console::infof("gateway server closed");
}

void HttpGateway::handle(HttpRequest request, Responder respond) {
  // This refers into the request, so it must not be read once the request has been moved into
  // call().
  const std::string& method = request.method;
  if (method == "POST" || method == "GET" || method == "PUT") {
    return call(std::move(request), std::move(respond));
  }
  HttpResponse response;
  response.set("Allow", kAllowedMethods);
  // OPTIONS keeps the default status 200 and an empty body; the Allow header goes out with both
  // answers.
  if (method != "OPTIONS") {
    response.status = 405;
    response.set("Content-Type", "text/plain; charset=utf-8");
    response.body = "Method Not Allowed\n";
  }
  respond(std::move(response));
}

void HttpGateway::call(HttpRequest request, Responder respond) {
  if (request.header(header::kServicePath).empty()) {
    base::Result<std::string> decoded = targetPath(request.target);
    if (!decoded) {
      HttpResponse bad;
      bad.status = 400;
      bad.set("Content-Type", "text/plain; charset=utf-8");
      bad.body = "Bad Request\n";
      return respond(std::move(bad));
    }
    std::string path = std::move(*decoded);
    if (path.starts_with('/')) path.erase(0, 1);
    // An empty header of this name may be present. It has to go first, because header() returns
    // the first match and would find it before the path added below.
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
      // Values set above win over the request's own, and of a header sent twice the first
      // non-empty value is returned.
      if (response.header(name).empty()) response.set(name, value);
    }
    markError(response, error.text());
    return respond(std::move(response));
  }

  server_.submitCall([self = shared_from_this(), connection = std::move(request.connection),
                      readTime = request.readTime, message = std::move(message),
                      response = std::move(response),
                      respond = std::move(respond)](const Error& refused) mutable {
    // Copied because the connection info is moved into serveCall() below, while a failure report
    // may still need the address after that.
    const std::string peer(peerOf(connection));
    runGuarded(self->server_.figures(), self->door(), peer, respond, [&] {
      // A refused call does not reach serveCall(), but its result takes the same way through the
      // error branch below.
      CallResult result = refused
                              ? RpcServer::refusedCall(message, refused)
                              : self->server_.serveCall(std::move(connection), readTime, message);
      if (result.error) {
        console::warnf("%s gateway request: %v", kTransportPrefix,
                       base::escapeControl(result.error.text()));
        markError(response, result.error.text());
        response.status = 500;
        return respond(std::move(response));
      }
      const protocol::RpcMessage& reply = result.reply;
      response.set(header::kMeta,
                   reply.metadata() ? base::url::encodeQuery(*reply.metadata()) : std::string());
      response.body = std::string(reply.payload());
      respond(std::move(response));
    });
  });
}

}  // namespace rpc::http
