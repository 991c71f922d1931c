// The registry client's HTTP transport on Windows: the system's WinHTTP.
//
// One WinHTTP session per client serves every thread, in asynchronous mode
// (see RequestCall); the session keeps connections alive between requests
// and pools them itself, TLS goes through the system (its certificate
// store), and proxies are the ones the environment names, as with libcurl. A "unix://" address, CA
// and client certificate files have no counterpart here and are refused when the client is created.
#include <windows.h>
// after windows.h
#include <fmt/format.h>
#include <winhttp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/url_query.h"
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

// One request's asynchronous calls. WinHTTP runs the session in
// asynchronous mode: each call on the request returns at once and its
// completion arrives through onStatus(), which wakes the thread waiting in
// RequestCall::wait(). That thread also watches the caller's cancel flag;
// on cancel it closes the request's handle and returns without waiting for
// the call's completion, so a blocking read ends even where closing a handle
// does not end the system's pending read at once.
//
// The buffers WinHTTP writes into or reads from during a call live here,
// not on the caller's stack, and the object lives until the handle's last
// notification (HANDLE_CLOSING): an abandoned call may still complete after
// the caller has gone.
struct RequestCall {
  std::mutex mu;
  std::condition_variable cv;
  bool completed = false;  // the call waited for has completed
  DWORD bytes = 0;         // of a completed read
  DWORD error = 0;         // of a failed call
  bool handleClosed = false;
  bool abandoned = false;  // the caller has gone: the last notification deletes
  std::wstring headers;
  std::string body;
  char buffer[16384];

  // Before each call.
  void arm() {
    std::lock_guard lock(mu);
    completed = false;
    bytes = 0;
    error = 0;
  }

  // Waits for the completion of the call just made. False with `error` set
  // when it failed, and with `cancelled` set when the cancel flag turned
  // true first.
  bool wait(const std::atomic<bool>* cancel, bool& cancelled) {
    std::unique_lock lock(mu);
    while (!completed) {
      if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
        cancelled = true;
        return false;
      }
      cv.wait_for(lock, std::chrono::milliseconds(100));
    }
    return error == 0;
  }

  // Closes the request's handle and hands the object over to its last
  // notification, or deletes it when that has come already.
  static void release(RequestCall* call, HINTERNET request) {
    ::WinHttpCloseHandle(request);
    bool last;
    {
      std::lock_guard lock(call->mu);
      last = call->handleClosed;
      call->abandoned = true;
    }
    if (last) delete call;
  }
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, void* info, DWORD length) {
  auto* call = reinterpret_cast<RequestCall*>(context);
  if (call == nullptr) return;  // the session's or a connection's handle
  std::unique_lock lock(call->mu);
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      call->completed = true;
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      call->bytes = length;
      call->completed = true;
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      call->error = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
      if (call->error == 0) call->error = ERROR_WINHTTP_INTERNAL_ERROR;
      call->completed = true;
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      call->handleClosed = true;
      if (call->abandoned) {
        lock.unlock();
        delete call;
        return;
      }
      break;
    default:
      return;
  }
  call->cv.notify_all();
}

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

base::Error initTransport(const ClientSettings& settings, ClientKind kind,
                          const std::string& unixSocket) {
  if (!unixSocket.empty()) {
    return base::Error::failed("unix socket addresses are not available on this system: unix://" +
                               unixSocket);
  }
  if (kind == ClientKind::Agent) {
    const TlsSettings& tls = settings.tls;
    if (!tls.caFile.empty() || !tls.caPath.empty() || !tls.certFile.empty()) {
      return base::Error::failed(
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
        bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : bypass.c_str(), WINHTTP_FLAG_ASYNC);
    if (session == nullptr) return nullptr;
    // Request handles inherit the callback; each names its RequestCall as
    // its context value.
    ::WinHttpSetStatusCallback(
        session, onStatus, WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
        0);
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

base::Result<HttpResponse> RegistryClient::send(const HttpRequest& request) {
  Query query = request.query;
  if (!settings_.nameSpace.empty()) query["ns"] = settings_.nameSpace;
  if (!settings_.partition.empty()) query["partition"] = settings_.partition;
  std::string target = pathPrefix_ + request.path;
  if (!query.empty()) target += "?" + base::url::encodeQuery(query);
  std::string url = baseUrl_ + target;
  auto fail = [&](const std::string& reason) {
    return base::Error::disconnected(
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
  HINTERNET r =
      ::WinHttpOpenRequest(connection.h, wide(request.method).c_str(), wide(target).c_str(),
                           nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                           WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY |
                               (https ? WINHTTP_FLAG_SECURE : 0));
  if (r == nullptr) return fail(winhttpReason(::GetLastError()));
  auto* call = new RequestCall;
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(call);
  ::WinHttpSetOption(r, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
  configure(r, request, url);

  std::string headers;
  if (!request.contentType.empty()) headers += "Content-Type: " + request.contentType + "\r\n";
  if (!settings_.token.empty()) headers += "X-Consul-Token: " + settings_.token + "\r\n";
  if (settings_.auth) {
    headers += "Authorization: Basic " +
               base64(settings_.auth->user + ":" + settings_.auth->password) + "\r\n";
  }
  call->headers = wide(headers);
  if (request.body) call->body = *request.body;

  HttpResponse response;
  bool cancelled = false;
  call->arm();
  bool ok =
      ::WinHttpSendRequest(
          r, call->headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : call->headers.c_str(),
          static_cast<DWORD>(call->headers.size()),
          call->body.empty() ? WINHTTP_NO_REQUEST_DATA : call->body.data(),
          static_cast<DWORD>(call->body.size()), static_cast<DWORD>(call->body.size()), context) &&
      call->wait(request.cancel, cancelled);
  if (ok) {
    call->arm();
    ok = ::WinHttpReceiveResponse(r, nullptr) && call->wait(request.cancel, cancelled);
  }
  if (ok) {
    DWORD status = 0, size = sizeof status;
    ::WinHttpQueryHeaders(r, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                          WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    response.status = static_cast<long>(status);
    if (auto index = queryHeader(r, L"X-Consul-Index")) response.consulIndex = parseIndex(*index);
    for (;;) {
      call->arm();
      ok = ::WinHttpReadData(r, call->buffer, sizeof call->buffer, nullptr) &&
           call->wait(request.cancel, cancelled);
      if (!ok || call->bytes == 0) break;
      response.body.append(call->buffer, call->bytes);
    }
  }
  // A call that failed at once reports through GetLastError(), one that
  // failed later through its completion.
  DWORD err = ok || cancelled ? 0 : ::GetLastError();
  if (!ok && !cancelled) {
    std::lock_guard lock(call->mu);
    if (call->completed && call->error != 0) err = call->error;
  }
  RequestCall::release(call, r);
  if (cancelled) return fail("request cancelled");
  if (!ok) return fail(winhttpReason(err));
  return response;
}

}  // namespace registry
