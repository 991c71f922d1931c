// The registry client's HTTP transport on libcurl: a pool of easy handles,
// each keeping its connections open between requests.
#include <curl/curl.h>
#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>

#include "base/url_query.h"
#include "registry/store/registry_client.h"
#include "registry/store/registry_transport.h"

namespace registry {
namespace {

// May run several times per answer, each time with the next piece. Returning any other count than
// the one received makes libcurl abort the transfer.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  static_cast<HttpResponse*>(user)->body.append(data, size * n);
  return size * n;
}

// Gets one header line per call, the status line included; the data is not NUL-terminated, hence
// the view with an explicit length.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* response = static_cast<HttpResponse*>(user);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new header block (after "100 Continue" or a redirect) starts afresh.
    response->consulIndex.reset();
    return size * n;
  }
  static constexpr std::string_view kName = "x-consul-index:";
  if (line.size() > kName.size()) {
    bool match = true;
    for (size_t i = 0; i < kName.size() && match; ++i) {
      match = std::tolower(static_cast<unsigned char>(line[i])) == kName[i];
    }
    if (match) {
      // The name and its colon take 15 characters, so "X-Consul-Index: 42" passes on the text from
      // the blank before 42. A value that does not parse leaves consulIndex as it was.
      if (auto v = parseIndex(line.substr(kName.size()))) response->consulIndex = v;
    }
  }
  return size * n;
}

// What the progress callback of one transfer watches. libcurl counts a TLS
// handshake into its connect time-out; the handshake's own limit is kept
// here: it starts when the TLS library is set up for a new connection, which
// libcurl does once the TCP connection (and any proxy tunnel) stands, and
// ends when the transfer proper begins.
struct TransferWatch {
  CURL* handle = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  std::chrono::milliseconds handshakeLimit{0};  // 0: not watched
  std::optional<std::chrono::steady_clock::time_point> handshakeStart;
  // Tells a handshake time-out from a cancel, as both end the transfer with the same libcurl code.
  bool handshakeTimedOut = false;
};

// Only notes the time and leaves the TLS context alone; a result other than CURLE_OK would fail
// the connection.
CURLcode onTlsSetup(CURL*, void*, void* user) {
  auto* watch = static_cast<TransferWatch*>(user);
  watch->handshakeStart = std::chrono::steady_clock::now();
  return CURLE_OK;
}

// libcurl calls this about once a second even when no data moves, so a cancel also ends an idle
// blocking read. A nonzero result aborts the transfer.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* watch = static_cast<TransferWatch*>(user);
  if (watch->cancel != nullptr && watch->cancel->load(std::memory_order_relaxed)) return 1;
  if (watch->handshakeStart) {
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(watch->handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    // The pretransfer time stays 0 until the handshake is over. With a limit of 5000 ms, a
    // handshake still running after 5100 ms is aborted here.
    if (pretransfer == 0 &&
        std::chrono::steady_clock::now() - *watch->handshakeStart > watch->handshakeLimit) {
      watch->handshakeTimedOut = true;
      return 1;
    }
  }
  return 0;
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// Refuses nothing: libcurl takes unix sockets and certificate files, which configure() sets on
// each request.
base::Error initTransport(const ClientSettings&, ClientKind, const std::string&) {
  globalInit();
  return {};
}

// Frees just the idle handles; one still inside send() is not in the list, so all sends must have
// returned before this runs.
RegistryClient::~RegistryClient() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}
void* RegistryClient::takeHandle() {
  {
    std::lock_guard lock(poolMutex_);
    if (!idle_.empty()) {
      // The handle returned last is taken first, as its connections are the likeliest to be still
      // open.
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void RegistryClient::returnHandle(void* handle) {
  std::lock_guard lock(poolMutex_);
  // With a limit of 2, the third of three handles coming back is freed, and its connections close
  // with it.
  if (idle_.size() < maxIdleHandles_) {
    idle_.push_back(handle);
    return;
  }
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

// Expects a freshly reset handle: many options are set only when needed, and one left from an
// earlier request would otherwise still apply.
void RegistryClient::configure(void* handle, const HttpRequest& request,
                               const std::string& url) const {
  CURL* h = static_cast<CURL*>(handle);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // A key is sent exactly as given: squashing "/../" would let a key name
  // another endpoint of the API.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  // Keeps libcurl from using signals for time-outs, which does not work in a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kIdleCloseSeconds);
  if (unixSocket_.empty()) {
    // With no overall time-out, these probes are what detects a dead peer during a long blocking
    // read.
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  } else {
    curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, unixSocket_.c_str());
  }
  // libcurl would otherwise take proxies from the environment on its own.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy_.c_str());
  if (!noProxy_.empty()) curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy_.c_str());

  if (kind_ == ClientKind::Agent) {
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, kContinueWaitMs);
    const TlsSettings& tls = settings_.tls;
    if (!tls.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, tls.caFile.c_str());
    if (!tls.caPath.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, tls.caPath.c_str());
    if (!tls.certFile.empty()) {
      curl_easy_setopt(h, CURLOPT_SSLCERT, tls.certFile.c_str());
      curl_easy_setopt(h, CURLOPT_SSLKEY, tls.keyFile.c_str());
    }
    if (!tls.verify) {
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    }
  } else {
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  }

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // Replaces only the method word. The body options below decide whether libcurl sends a body,
    // so a DELETE without one goes out with none.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    // The explicit size lets a value contain NUL bytes. libcurl does not copy the data, so the
    // request must stay alive until the transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
  } else if (request.method == "PUT") {
    // An explicit empty body makes the PUT announce a length of 0.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  }
  if (settings_.auth) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(h, CURLOPT_USERNAME, settings_.auth->user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, settings_.auth->password.c_str());
  }
}

base::Result<HttpResponse> RegistryClient::send(const HttpRequest& request) {
  Query query = request.query;
  // The client's own setting replaces any "ns" the request brought along.
  if (!settings_.nameSpace.empty()) query["ns"] = settings_.nameSpace;
  if (!settings_.partition.empty()) query["partition"] = settings_.partition;
  std::string url = baseUrl_ + pathPrefix_ + request.path;
  if (!query.empty()) url += "?" + base::url::encodeQuery(query);

  CURL* h = static_cast<CURL*>(takeHandle());
  if (h == nullptr) return base::Error::failed("cannot create an HTTP handle");
  // Clears the previous request's options but keeps the open connections, which are the point of
  // the pool.
  curl_easy_reset(h);
  configure(h, request, url);

  curl_slist* headers = nullptr;
  auto addHeader = [&](const std::string& line) {
    headers = curl_slist_append(headers, line.c_str());
  };
  // An empty value makes libcurl leave its own default header out.
  addHeader("Content-Type:" + (request.contentType.empty() ? "" : " " + request.contentType));
  // Stops libcurl from asking for "100 Continue" before larger bodies, which would cost a wait.
  addHeader("Expect:");
  if (!settings_.token.empty()) addHeader("X-Consul-Token: " + settings_.token);
  curl_slist* connectTo = nullptr;
  if (!settings_.tls.serverName.empty() && settings_.scheme == "https" && unixSocket_.empty() &&
      hostOf(settings_.address).size() < settings_.address.size()) {
    // The URL names the TLS server; the connection goes to the configured
    // address, which the Host header keeps naming.
    addHeader("Host: " + settings_.address);
    // For address "node:8501" and server name "srv", the host is 4 characters long, the port is
    // read from offset 5, and the entry becomes "srv:8501:node:8501".
    std::string port = settings_.address.substr(hostOf(settings_.address).size() + 1);
    connectTo = curl_slist_append(
        nullptr,
        fmt::format("{}:{}:{}", settings_.tls.serverName, port, settings_.address).c_str());
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  TransferWatch watch;
  watch.handle = h;
  watch.cancel = request.cancel;
  if (kind_ == ClientKind::Agent && settings_.scheme == "https") {
    watch.handshakeLimit = settings_.tlsHandshakeTimeout;
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &onTlsSetup);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &watch);
  }
  // libcurl calls the progress function only once NOPROGRESS is turned off.
  if (watch.cancel != nullptr || watch.handshakeLimit.count() > 0) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &watch);
  }

  HttpResponse response;
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response);
  // Starts empty, so an empty buffer afterwards means libcurl left no detailed message.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);

  // The handle keeps these pointers without copying what they point to, so they are cleared before
  // the lists are freed and the buffer goes out of scope.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_CONNECT_TO, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers);
  curl_slist_free_all(connectTo);
  // Another thread may take the handle from here on, so it must not be touched again.
  returnHandle(h);

  if (rc != CURLE_OK) {
    // The handshake flag is tested first because that abort also reports CURLE_ABORTED_BY_CALLBACK
    // and would read as a cancel. After those two, libcurl's detailed message is preferred to its
    // general one.
    std::string reason = watch.handshakeTimedOut
                             ? fmt::format("TLS handshake timed out after {} milliseconds",
                                           watch.handshakeLimit.count())
                         : rc == CURLE_ABORTED_BY_CALLBACK ? "request cancelled"
                         : errbuf[0] != '\0'               ? std::string(errbuf)
                                                           : curl_easy_strerror(rc);
    return base::Error::disconnected(
        redact(fmt::format("{} \"{}\": {}", methodWord(request.method), url, reason)));
  }
  return response;
}

}  // namespace registry
