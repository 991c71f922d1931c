/*
 * Creates registry clients from their settings and supplies helpers for addresses, index numbers,
 * requests and error texts. create() takes the address apart, loads the token, checks the TLS
 * files and sets up the transport before it constructs anything, so a failure returns an error
 * instead of a half-built client. The base URL and proxy come last, since they depend on the final
 * scheme and address.
 */
#include "registry/store/registry_client.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

#include "base/file_read.h"
#include "registry/store/registry_transport.h"

namespace registry {
namespace {

constexpr size_t kMaxIdleTotal = 100;

// The system's error text in the lower-case style of the other texts.
std::string systemError(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Reads a whole file; on failure `error` gets "open <path>: <reason>".
bool readFile(const std::string& path, std::string& content, std::string& error) {
  if (base::FileReadFailure failure = base::readFile(path, content)) {
    error = std::string(failure.step) + " " + path + ": " + systemError(failure.err);
    return false;
  }
  return true;
}

// Opens the file only to prove that it can be read, so a wrong path is reported when the client is
// created. The contents are not examined.
bool fileReadable(const std::string& path, std::string& error) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    error = "open " + path + ": " + systemError(errno);
    return false;
  }
  std::fclose(f);
  return true;
}

// Expects the form hostOf() returns, which keeps the brackets of an IPv6 host.
bool isLoopbackHost(const std::string& host) {
  return host == "localhost" || host.rfind("127.", 0) == 0 || host == "[::1]";
}

// The upper-case name wins; one that is set but empty falls through to the lower-case name.
std::string firstEnv(const char* upper, const char* lower) {
  std::string v = processEnv(upper);
  return v.empty() ? processEnv(lower) : v;
}

}  // namespace

std::string trimmed(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// "host:8500" gives "host", and text without a colon comes back whole. A bracketed host is cut at
// its "]", so that the colons inside "[::1]:8500" are not taken for the port separator.
std::string hostOf(const std::string& address) {
  if (!address.empty() && address[0] == '[') return address.substr(0, address.find(']') + 1);
  return address.substr(0, address.rfind(':'));
}

std::optional<uint64_t> parseIndex(std::string_view text) {
  std::string value = trimmed(text);
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an old error would
  // otherwise look like a failure here. Trailing text such as in "42x" is caught by the end
  // pointer.
  errno = 0;
  unsigned long long v = std::strtoull(value.c_str(), &end, 10);
  if (value.empty() || end == nullptr || *end != '\0' || errno != 0) return std::nullopt;
  return v;
}

// Keeps the first character and lowers the rest: "DELETE" becomes "Delete".
std::string methodWord(const std::string& method) {
  std::string out = method;
  for (size_t i = 1; i < out.size(); ++i) {
    out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  }
  return out;
}

// One idle handle per hardware thread plus one, capped at kMaxIdleTotal: 8 threads give 9.
// hardware_concurrency() may return 0 when the count is unknown, and the extra one then still
// leaves 1.
RegistryClient::RegistryClient(ClientSettings settings, ClientKind kind)
    : settings_(std::move(settings)),
      kind_(kind),
      maxIdleHandles_(std::min<size_t>(kMaxIdleTotal, std::thread::hardware_concurrency() + 1)) {}

base::Result<std::unique_ptr<RegistryClient>> RegistryClient::create(ClientSettings settings,
                                                                     ClientKind kind) {
  std::string unixSocket;
  std::string prefix;
  if (auto sep = settings.address.find("://"); sep != std::string::npos) {
    std::string scheme = settings.address.substr(0, sep);
    std::string rest = settings.address.substr(sep + 3);
    if (scheme == "https") {
      settings.scheme = "https";
    } else if (scheme == "unix") {
      unixSocket = rest;
    } else if (scheme != "http") {
      return base::Error::failed("Unknown protocol scheme: " + scheme);
    }
    settings.address = rest;
    // A socket path is kept whole, because its slashes are part of the file name and do not start
    // a URL prefix.
    if (scheme != "unix") {
      if (auto slash = rest.find('/'); slash != std::string::npos) {
        settings.address = rest.substr(0, slash);
        prefix = rest.substr(slash);
      }
    }
  }
  if (!settings.tokenFile.empty()) {
    std::string content, error;
    if (!readFile(settings.tokenFile, content, error)) {
      return base::Error::failed(
          fmt::format("Error loading token file {} : {}", settings.tokenFile, error));
    }
    // The file's token replaces one set directly, but a blank file leaves that one in place.
    // Trimming removes the line feed that text files commonly end with.
    if (std::string token = trimmed(content); !token.empty()) settings.token = std::move(token);
  }
  if (kind == ClientKind::Agent) {
    const TlsSettings& tls = settings.tls;
    // The two tests differ exactly when one of the pair is given without the other.
    if (tls.certFile.empty() != tls.keyFile.empty()) {
      return base::Error::failed("both client cert and client key must be provided");
    }
    std::string error;
    if (!tls.caFile.empty() && !fileReadable(tls.caFile, error)) {
      return base::Error::failed("Error loading CA File: " + error);
    }
    if (!tls.certFile.empty() &&
        (!fileReadable(tls.certFile, error) || !fileReadable(tls.keyFile, error))) {
      return base::Error::failed("Error loading client certificate: " + error);
    }
  }

  // Runs while settings is still intact; the construction that follows moves it away.
  if (auto err = initTransport(settings, kind, unixSocket)) return err;

  std::unique_ptr<RegistryClient> client(new RegistryClient(std::move(settings), kind));
  client->unixSocket_ = std::move(unixSocket);
  client->pathPrefix_ = std::move(prefix);
  // Reads go to the client's own copy from here on, as the parameter has been moved from.
  const ClientSettings& s = client->settings_;
  if (!client->unixSocket_.empty()) {
    client->baseUrl_ = "http://localhost";
  } else {
    // With a TLS server name the URL names that server, and the connection
    // is steered to the configured address (see configure()).
    bool named = s.scheme == "https" && !s.tls.serverName.empty() &&
                 hostOf(s.address).size() < s.address.size();
    // The port is carried over from the address: server name "registry" with address "host:8501"
    // gives "registry:8501".
    std::string host =
        named ? s.tls.serverName + s.address.substr(hostOf(s.address).size()) : s.address;
    client->baseUrl_ = s.scheme + "://" + host;
    // Only an agent client with a non-loopback host looks up a proxy; otherwise proxy_ and
    // noProxy_ keep their initial values.
    if (kind == ClientKind::Agent && !isLoopbackHost(hostOf(s.address))) {
      client->proxy_ = s.scheme == "https" ? firstEnv("HTTPS_PROXY", "https_proxy")
                                           : firstEnv("HTTP_PROXY", "http_proxy");
      client->noProxy_ = firstEnv("NO_PROXY", "no_proxy");
    }
  }
  return client;
}

HttpRequest RegistryClient::jsonRequest(std::string method, std::string path, std::string json) {
  HttpRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  json.push_back('\n');
  r.body = std::move(json);
  r.contentType = "application/json";
  return r;
}

base::Error RegistryClient::unexpectedStatus(const HttpResponse& response) const {
  // The response body is foreign text that could repeat a credential, so the finished message is
  // masked as a whole.
  return base::Error::failed(redact(
      fmt::format("Unexpected response code: {} ({})", response.status, trimmed(response.body))));
}

std::string RegistryClient::redact(std::string text) const {
  auto mask = [&](const std::string& secret) {
    // An empty secret would match at every position, and the loop would keep growing the text
    // without end.
    if (secret.empty()) return;
    // The search resumes 5 characters on, the length of the mask, so the inserted asterisks are
    // not searched again. Otherwise a secret of "*" would match its own mask forever.
    for (size_t pos = text.find(secret); pos != std::string::npos;
         pos = text.find(secret, pos + 5)) {
      text.replace(pos, secret.size(), "*****");
    }
  };
  mask(settings_.token);
  if (settings_.auth) mask(settings_.auth->password);
  return text;
}

}  // namespace registry
