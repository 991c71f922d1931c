// Plain HTTP request and response records that the doors work on, so that
// only the connection code deals with the HTTP library.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.h"  // equalsIgnoringCase
#include "rpc/http/detached_calls.h"
#include "rpc/http/http_limits.h"
#include "rpc/server/call_context.h"

namespace rpc::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The first value of header `name` (matched without regard to case), or
// empty.
std::string_view findHeader(const HeaderList& headers, std::string_view name);

struct HttpRequest {
  std::string method;
  std::string target;  // as in the request line: path and query
  HeaderList headers;
  std::string body;
  std::shared_ptr<const ConnectionInfo> connection;
  int64_t readTime = 0;  // nanoseconds since the Unix epoch, when the request was read
  // Calls of this connection that run on after their answer; a door that
  // answers before the call ends registers it here.
  std::shared_ptr<DetachedCalls> detached;

  std::string_view header(std::string_view name) const { return findHeader(headers, name); }
};

struct HttpResponse {
  int status = 200;
  HeaderList headers;
  std::string body;
  // The connection is closed once this answer has been written.
  bool closeAfter = false;
  // When set, the body is this file as it is when the answer is written
  // (read in pieces while it is sent); `body` is not used then.
  std::string file;

  std::string_view header(std::string_view name) const { return findHeader(headers, name); }
  // Replaces every header of that name by one with `value`. Line breaks in
  // the value become blanks, so no text can start a header of its own.
  void set(std::string_view name, std::string_view value);
};

// Hands the answer back; may be called on any thread, once.
using Responder = std::function<void(HttpResponse)>;

// What serves the requests of one door.
class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  virtual void handle(HttpRequest request, Responder respond) = 0;
  // The door its connections and calls are counted under.
  virtual metrics::Door door() const { return metrics::Door::Gateway; }
  // The port stopped handing this door new connections (called once);
  // connections already open go on being served.
  virtual void doorClosed() {}

  // The bounds its connections keep to; set before serving starts.
  const HttpLimits& limits() const { return limits_; }
  void setLimits(const HttpLimits& limits) { limits_ = limits; }

 private:
  HttpLimits limits_;
};

// Longest request head of both doors of the service port.
inline constexpr size_t kHeaderLimit = 8 * 1024;

}  // namespace rpc::http
