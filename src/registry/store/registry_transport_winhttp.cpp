// The registry client's HTTP transport on Windows: the system's WinHTTP.
//
// One WinHTTP session per client serves every thread; the session keeps
// connections alive between requests and pools them itself, TLS goes
// through the system (its certificate store), and proxies are the ones the
// environment names, as with libcurl. A "unix://" address, CA and client
// certificate files have no counterpart here and are refused when the client
// is created.
#include <windows.h>
// after windows.h
#include <fmt/format.h>
#include <winhttp.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "registry/store/registry_client.h"
#include "registry/store/registry_transport.h"

namespace registry {
namespace {

std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string base64(std::string_view in) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16 | static_cast<uint8_t>(in[i + 1]) << 8 |
                 static_cast<uint8_t>(in[i + 2]);
    out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63], kDigits[v & 63]};
  }
  if (i + 1 == in.size()) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16 | static_cast<uint8_t>(in[i + 1]) << 8;
    out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63], '='};
  }
  return out;
}

// The reason of a failed WinHTTP call, from winhttp.dll's own messages when
// the system has them.
std::string winhttpReason(DWORD code) {
  char* text = nullptr;
  DWORD n = ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                 FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             ::GetModuleHandleA("winhttp.dll"), code, 0,
                             reinterpret_cast<char*>(&text), 0, nullptr);
  std::string reason = n > 0 ? trimmed(std::string_view(text, n)) : std::string();
  if (text != nullptr) ::LocalFree(text);
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "connection refused";
    case ERROR_WINHTTP_TIMEOUT:
      return "operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "could not resolve host";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "connection reset";
    default:
      break;
  }
  return reason.empty() ? fmt::format("WinHTTP error {}", code) : reason;
}

struct InternetHandle {
  HINTERNET h = nullptr;
  explicit InternetHandle(HINTERNET handle = nullptr) : h(handle) {}
  ~InternetHandle() {
    if (h != nullptr) ::WinHttpCloseHandle(h);
  }
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
};

// Closes a request's handle from another thread once `cancel` turns true:
// WinHTTP then ends the blocked call on that handle with
// ERROR_WINHTTP_OPERATION_CANCELLED.
class CancelWatch {
 public:
  CancelWatch(const std::atomic<bool>* cancel, InternetHandle& request) : request_(request) {
    if (cancel == nullptr) return;
    thread_ = std::thread([this, cancel] {
      std::unique_lock lock(mu_);
      while (!done_) {
        if (cancel->load(std::memory_order_relaxed)) {
          cancelled_ = true;
          ::WinHttpCloseHandle(request_.h);
          request_.h = nullptr;
          return;
        }
        cv_.wait_for(lock, std::chrono::milliseconds(100));
      }
    });
  }
  ~CancelWatch() { stop(); }

  // Ends the watch; afterwards the handle is the caller's alone again.
  void stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool cancelled() const { return cancelled_; }

 private:
  InternetHandle& request_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool cancelled_ = false;
  std::thread thread_;
};

std::optional<std::string> queryHeader(HINTERNET request, const wchar_t* name) {
  DWORD size = 0;
  ::WinHttpQueryHeaders(request, WINHTTP_QUERY_CUSTOM, name, WINHTTP_NO_OUTPUT_BUFFER, &size,
                        WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t), L'\0');
  if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_CUSTOM, name, value.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  value.resize(size / sizeof(wchar_t));
  std::string out;
  for (wchar_t c : value) out.push_back(c < 128 ? static_cast<char>(c) : '?');
  return out;
}

}  // namespace

rpc::Error initTransport(const ClientSettings& settings, ClientKind kind,
                         const std::string& unixSocket) {
  if (!unixSocket.empty()) {
    return rpc::Error::failed("unix socket addresses are not available on this system: unix://" +
                              unixSocket);
  }
  if (kind == ClientKind::Agent) {
    const TlsSettings& tls = settings.tls;
    if (!tls.caFile.empty() || !tls.caPath.empty() || !tls.certFile.empty()) {
      return rpc::Error::failed(
          "certificate files are not available on this system: TLS uses the system's "
          "certificate store");
    }
  }
  return {};
}

RegistryClient::~RegistryClient() {
  for (void* h : idle_) ::WinHttpCloseHandle(static_cast<HINTERNET>(h));
}

// The pool holds the one session handle, which every thread shares.
void* RegistryClient::takeHandle() {
  std::lock_guard lock(poolMutex_);
  if (idle_.empty()) {
    std::wstring proxy = wide(proxy_);
    std::wstring bypass = wide(noProxy_);
    HINTERNET session = ::WinHttpOpen(
        L"notification",
        proxy.empty() ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_NAMED_PROXY,
        proxy.empty() ? WINHTTP_NO_PROXY_NAME : proxy.c_str(),
        bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : bypass.c_str(), 0);
    if (session == nullptr) return nullptr;
    // Blocking reads may take minutes: no limit on sending and receiving.
    ::WinHttpSetTimeouts(session, 0, static_cast<int>(kConnectTimeoutSeconds * 1000), 0, 0);
    idle_.push_back(session);
  }
  return idle_.front();
}

void RegistryClient::returnHandle(void*) {}

void RegistryClient::configure(void* handle, const HttpRequest&, const std::string&) const {
  HINTERNET request = static_cast<HINTERNET>(handle);
  if (kind_ == ClientKind::Agent && settings_.scheme == "https") {
    DWORD http2 = WINHTTP_PROTOCOL_FLAG_HTTP2;
    ::WinHttpSetOption(request, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &http2, sizeof http2);
    if (!settings_.tls.verify) {
      DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                    SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
      ::WinHttpSetOption(request, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
    }
  }
}

rpc::Error RegistryClient::send(const HttpRequest& request, HttpResponse& response) {
  Query query = request.query;
  if (!settings_.nameSpace.empty()) query["ns"] = settings_.nameSpace;
  if (!settings_.partition.empty()) query["partition"] = settings_.partition;
  std::string target = pathPrefix_ + request.path;
  if (!query.empty()) target += "?" + encodeQuery(query);
  std::string url = baseUrl_ + target;
  auto fail = [&](const std::string& reason) {
    return rpc::Error::disconnected(
        redact(fmt::format("{} \"{}\": {}", methodWord(request.method), url, reason)));
  };

  HINTERNET session = static_cast<HINTERNET>(takeHandle());
  if (session == nullptr) return fail(winhttpReason(::GetLastError()));

  // The connection goes to the configured address; with a TLS server name
  // the URL names that server (see create()), and the Host header keeps
  // naming the address, as with libcurl.
  const std::string& address = settings_.address;
  std::string host = hostOf(address);
  bool https = settings_.scheme == "https";
  INTERNET_PORT port = https ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
  if (host.size() < address.size()) {
    port = static_cast<INTERNET_PORT>(std::stoi(address.substr(host.size() + 1)));
  }
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);

  InternetHandle connection(::WinHttpConnect(session, wide(host).c_str(), port, 0));
  if (connection.h == nullptr) return fail(winhttpReason(::GetLastError()));
  // Escaping off: a key is sent exactly as given.
  InternetHandle req(
      ::WinHttpOpenRequest(connection.h, wide(request.method).c_str(), wide(target).c_str(),
                           nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                           WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY |
                               (https ? WINHTTP_FLAG_SECURE : 0)));
  if (req.h == nullptr) return fail(winhttpReason(::GetLastError()));
  configure(req.h, request, url);

  std::string headers;
  if (!request.contentType.empty()) headers += "Content-Type: " + request.contentType + "\r\n";
  if (!settings_.token.empty()) headers += "X-Consul-Token: " + settings_.token + "\r\n";
  if (settings_.auth) {
    headers += "Authorization: Basic " +
               base64(settings_.auth->user + ":" + settings_.auth->password) + "\r\n";
  }
  std::wstring wideHeaders = wide(headers);

  static const std::string kNoBody;
  const std::string& body = request.body ? *request.body : kNoBody;
  response = HttpResponse{};
  HINTERNET r = req.h;  // the watch may close req.h: calls then fail
  CancelWatch watch(request.cancel, req);
  bool ok = ::WinHttpSendRequest(
      r, wideHeaders.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : wideHeaders.c_str(),
      static_cast<DWORD>(wideHeaders.size()),
      body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data()),
      static_cast<DWORD>(body.size()), static_cast<DWORD>(body.size()), 0);
  ok = ok && ::WinHttpReceiveResponse(r, nullptr);
  if (ok) {
    DWORD status = 0, size = sizeof status;
    ::WinHttpQueryHeaders(r, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                          WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    response.status = static_cast<long>(status);
    if (auto index = queryHeader(r, L"X-Consul-Index")) response.consulIndex = parseIndex(*index);
    char buf[16384];
    DWORD n = 0;
    while ((ok = ::WinHttpReadData(r, buf, sizeof buf, &n)) && n > 0) response.body.append(buf, n);
  }
  DWORD err = ok ? 0 : ::GetLastError();
  watch.stop();
  if (!ok) return fail(watch.cancelled() ? "request cancelled" : winhttpReason(err));
  return {};
}

}  // namespace registry
