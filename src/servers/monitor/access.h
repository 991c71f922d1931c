// Who the monitor answers: requests that name it in their Host (so that a
// web page cannot reach it by rebinding its own name to the monitor's
// address), and, with a token set, requests that carry it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace monitor {

// Answered without the token: the plain health check, and the status page's
// shell, which holds no figure (its script reads them with the token).
inline constexpr std::string_view kHealthPath = "/healthz";
inline constexpr std::string_view kStatusPath = "/status";

struct Access {
  // "Bearer <token>" is then needed on every path but the two above.
  std::string token{};
  // Names the monitor answers to in a Host header besides "localhost", the
  // machine's name, and the IP address the request came to.
  std::vector<std::string> hosts{};
};

enum class Verdict {
  Allow,
  ForeignHost,  // the Host names something else: 421
  NoToken,      // the token is wanted and was not there, or was wrong: 401
};

// Judges one request to `path` that came to the local IP address
// `localAddress` ("127.0.0.1", "::1"...), with the given Host and
// Authorization header values.
Verdict judge(const Access& access, std::string_view path, std::string_view host,
              std::string_view localAddress, std::string_view authorization);

// The host part of a Host header value: without the port and the brackets
// of an IPv6 address, lower-cased, without a final dot.
std::string hostName(std::string_view hostHeader);

// The machine's own name as gethostname gives it, lower-cased; "" when unknown.
std::string machineName();

}  // namespace monitor
