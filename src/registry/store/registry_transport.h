// What the registry client's two HTTP transports (libcurl, WinHTTP) share:
// their settings and the pieces of text they build errors and headers from.
// Internal to registry_store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "registry/store/client_settings.h"

namespace registry {

inline constexpr long kConnectTimeoutSeconds = 30;
inline constexpr long kKeepAliveSeconds = 30;
inline constexpr long kIdleCloseSeconds = 90;
inline constexpr long kContinueWaitMs = 1000;

std::string trimmed(std::string_view s);
// The host part of "host:port" or "[v6]:port", brackets kept.
std::string hostOf(const std::string& address);
// The value of an "X-Consul-Index" header: a decimal number, blanks around
// it allowed; anything else is no index.
std::optional<uint64_t> parseIndex(std::string_view text);
// The method as the transport errors spell it: "Get", "Put", "Delete".
std::string methodWord(const std::string& method);

// Called once per client before any request; `unixSocket` is the socket
// path of a "unix://" address (empty otherwise). A setting the transport
// cannot honour (a unix socket or a certificate file where the system's
// store is the only one) is an error here, before any request.
base::Error initTransport(const ClientSettings& settings, ClientKind kind,
                          const std::string& unixSocket);

}  // namespace registry
