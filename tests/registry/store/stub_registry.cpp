/*
 * Serves HTTP on a loopback port with plain blocking sockets, using Beast to parse requests and
 * write replies. The constructor starts a thread that accepts connections, and each connection
 * gets a thread that reads a request, records it, asks the handler for the reply and writes it,
 * until the peer or the stub ends the connection. The recorded requests and the open descriptors
 * are shared between these threads under one mutex, which is not held while the handler runs. The
 * destructor wakes the blocked threads and joins them, so a handler must return before the stub
 * can go.
 */
#include "stub_registry.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <stdexcept>

namespace registry::testing {
namespace http = boost::beast::http;
namespace {

// A blocking stream over a socket descriptor, enough for Beast's synchronous
// read and write; it keeps the stub free of an I/O context.
struct FdStream {
  int fd;

  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::beast::error_code& ec) {
    // Cleared first, since Beast judges the outcome by this value and the caller may pass one
    // still set.
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      // An empty buffer is skipped because recv() with length 0 returns 0, which would be taken
      // for the peer's close below.
      if (b.size() == 0) continue;
      ssize_t n = ::recv(fd, b.data(), b.size(), 0);
      // One successful recv() ends the call even if the buffer is not full; Beast calls again
      // while the message is incomplete.
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        ec = boost::asio::error::eof;
      } else {
        ec = boost::asio::error::connection_reset;
      }
      return 0;
    }
    return 0;
  }
  // Beast's compile-time check for a synchronous stream asks for this overload too; serve() goes
  // through the one with an error code.
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    boost::beast::error_code ec;
    return read_some(buffers, ec);
  }
  // Sends the whole buffer sequence, looping over partial sends, so a count below the total comes
  // only with an error.
  template <class Buffers>
  size_t write_some(const Buffers& buffers, boost::beast::error_code& ec) {
    ec = {};
    size_t total = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b = *it;
      const char* p = static_cast<const char*>(b.data());
      size_t left = b.size();
      while (left > 0) {
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE
        // and end the test process.
        ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
        if (n <= 0) {
          ec = boost::asio::error::connection_reset;
          return total;
        }
        p += n;
        left -= static_cast<size_t>(n);
        total += static_cast<size_t>(n);
      }
    }
    return total;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    boost::beast::error_code ec;
    return write_some(buffers, ec);
  }
};

}  // namespace

StubRegistry::StubRegistry(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, so stubs can run side by side; getsockname() below
  // reads back the choice for address().
  addr.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0) {
    throw std::runtime_error("stub registry cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, when the listening descriptor and the port are set.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

StubRegistry::~StubRegistry() {
  stopping_ = true;
  // shutdown() wakes the threads blocked in accept() and read().
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  {
    // Once the acceptor is joined, connections_ and threads_ no longer grow, so threads_ can be
    // walked without the lock. The lock must be released before those joins, because serve() takes
    // it to remove its descriptor.
    std::lock_guard lock(mutex_);
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  ::close(listenFd_);
}

std::vector<StubRequest> StubRegistry::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void StubRegistry::acceptLoop() {
  while (!stopping_) {
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) return;
    std::lock_guard lock(mutex_);
    // The destructor may have begun while accept() was returning; such a connection is closed here
    // and gets no thread.
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Beast writes the header and the body apart; without this, the body
    // waits for a delayed acknowledgement.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Listed before its thread starts, so that the erase at the end of serve() finds it.
    connections_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void StubRegistry::serve(int fd) {
  FdStream socket{fd};
  // Kept across requests, since one read may also take the first bytes of the next request.
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    boost::beast::error_code ec;
    http::read(socket, buffer, req, ec);
    if (ec) break;
    StubRequest rec;
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    rec.body = req.body();
    for (const auto& field : req) {
      std::string name(field.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // If a name is repeated, the last value stays.
      rec.headers[name] = std::string(field.value());
    }
    {
      // Recorded before the handler runs, so a test can see a request whose answer is still held
      // back.
      std::lock_guard lock(mutex_);
      requests_.push_back(rec);
    }
    StubReply reply = handler_(rec);
    http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
    for (const auto& [name, value] : reply.headers) res.set(name, value);
    res.body() = reply.body;
    res.keep_alive(req.keep_alive());
    // Sets Content-Length from the body, so it must follow the body's assignment.
    res.prepare_payload();
    http::write(socket, res, ec);
    if (ec || !req.keep_alive()) break;
  }
  // Forget the descriptor before closing it, so that the destructor never
  // shuts down a descriptor number reused elsewhere.
  {
    std::lock_guard lock(mutex_);
    std::erase(connections_, fd);
  }
  ::close(fd);
}

// The key and the session are inserted without JSON escaping, so they must not contain quotes or
// backslashes. An empty session leaves the field out altogether.
std::string kvJson(const std::string& key, const std::string& value, uint64_t flags,
                   const std::string& session, uint64_t modifyIndex) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  // Base64, three bytes to four characters, with '=' for missing bytes: "hi" gives n = 0x686900
  // and the text "aGk=".
  for (size_t i = 0; i < value.size(); i += 3) {
    uint32_t n = static_cast<unsigned char>(value[i]) << 16;
    if (i + 1 < value.size()) n |= static_cast<unsigned char>(value[i + 1]) << 8;
    if (i + 2 < value.size()) n |= static_cast<unsigned char>(value[i + 2]);
    b64 += kAlphabet[(n >> 18) & 63];
    b64 += kAlphabet[(n >> 12) & 63];
    b64 += i + 1 < value.size() ? kAlphabet[(n >> 6) & 63] : '=';
    b64 += i + 2 < value.size() ? kAlphabet[n & 63] : '=';
  }
  std::string out = "{\"LockIndex\":0,\"Key\":\"" + key + "\",\"Flags\":" + std::to_string(flags) +
                    ",\"Value\":" + (value.empty() ? "null" : "\"" + b64 + "\"");
  if (!session.empty()) out += ",\"Session\":\"" + session + "\"";
  out += ",\"CreateIndex\":5,\"ModifyIndex\":" + std::to_string(modifyIndex) + "}";
  return out;
}

}  // namespace registry::testing
