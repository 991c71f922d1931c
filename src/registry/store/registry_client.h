// HTTP client of the registry's API, on libcurl.
//
// One client serves every thread: it keeps a pool of curl handles, and each
// handle keeps its connections open between requests, so connections are
// reused across threads. There is no overall time-out per request: blocking
// reads may take minutes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "registry/store/client_settings.h"
#include "registry/store/url_encoding.h"

namespace registry {

struct HttpRequest {
  std::string method;  // "GET", "PUT", "DELETE"
  std::string path;    // already escaped, starting with "/"
  Query query;
  std::optional<std::string> body;  // none: no body at all
  std::string contentType;          // empty: no Content-Type header
  // When set and it turns true, the transfer is abandoned.
  const std::atomic<bool>* cancel = nullptr;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::optional<uint64_t> consulIndex;  // the "X-Consul-Index" header
};

class RegistryClient {
 public:
  // Creates a client from settings. Fails with "Unknown protocol scheme: %s",
  // "Error loading token file %s : %s" or, for the agent client, "both client
  // cert and client key must be provided" and certificate file errors.
  static base::Result<std::unique_ptr<RegistryClient>> create(ClientSettings settings,
                                                              ClientKind kind);

  ~RegistryClient();
  RegistryClient(const RegistryClient&) = delete;
  RegistryClient& operator=(const RegistryClient&) = delete;

  // Sends one request; a transport failure is the only error. The status is
  // left to the caller to judge.
  base::Result<HttpResponse> send(const HttpRequest& request);

  // Builds a request whose body is `json` followed by a line feed.
  static HttpRequest jsonRequest(std::string method, std::string path, std::string json);

  // The error for an answer the operation does not accept:
  // "Unexpected response code: <status> (<trimmed body>)".
  base::Error unexpectedStatus(const HttpResponse& response) const;

  // Replaces every occurrence of the token and of the basic-auth password.
  std::string redact(std::string text) const;

  const ClientSettings& settings() const { return settings_; }
  // scheme "://" host: what goes in front of the path prefix.
  const std::string& baseUrl() const { return baseUrl_; }
  const std::string& pathPrefix() const { return pathPrefix_; }

 private:
  RegistryClient(ClientSettings settings, ClientKind kind);
  void* takeHandle();
  void returnHandle(void* handle);
  void configure(void* handle, const HttpRequest& request, const std::string& url) const;

  ClientSettings settings_;
  ClientKind kind_;
  std::string baseUrl_;
  std::string pathPrefix_;
  std::string unixSocket_;
  std::string proxy_;    // agent client only; empty: direct
  std::string noProxy_;  // agent client only
  size_t maxIdleHandles_;

  std::mutex poolMutex_;
  std::vector<void*> idle_;
};

}  // namespace registry
