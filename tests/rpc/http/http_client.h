// A blocking HTTP/1.1 test client over one TCP connection, with raw requests
// so that tests control every byte sent.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace httptest {

// Headers keep the order and spelling they arrived in, and repeated ones stay separate entries.
struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (name without regard to case), if present.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      // The sizes are compared first because this form of std::equal doesn't know where the second
      // range ends and would read past a shorter name.
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return v;
      }
    }
    return std::nullopt;
  }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// A request with Content-Length set from the body.
inline std::string request(std::string_view method, std::string_view target,
                           const Headers& headers = {}, std::string_view body = {}) {
  std::string out(method);
  out += ' ';
  out += target;
  out += " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  // POST and PUT state a length even for an empty body ("Content-Length: 0"); other methods do so
  // only when they carry one.
  if (!body.empty() || method == "POST" || method == "PUT") {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  out += "\r\n";
  out += body;
  return out;
}

// Received bytes that no response has used yet stay in pending_, so several answers on a
// kept-alive connection can be read one after another.
class Client {
 public:
  explicit Client(unsigned short port, int timeoutSeconds = 10) : socket_(io_) {
    socket_.connect(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    timeval tv{timeoutSeconds, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  void send(std::string_view bytes) {
    // The error is dropped because a server may refuse and close while the test is still writing.
    // The test sees the outcome when it reads.
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(bytes), ec);
  }

  void shutdownSend() {
    boost::system::error_code ec;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
  }

  // The next response, or nothing when the connection ended first.
  std::optional<Response> read() {
    size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    Response r;
    // end + 2 keeps the line break of the last header, so each line in the loop below ends in one.
    // Erasing end + 4 also removes the blank line.
    std::string head = pending_.substr(0, end + 2);
    pending_.erase(0, end + 4);
    size_t lineEnd = head.find("\r\n");
    std::string statusLine = head.substr(0, lineEnd);
    // In "HTTP/1.1 200 OK" the first space is at index 8, so the three characters from index 9
    // give 200.
    r.status = std::stoi(statusLine.substr(statusLine.find(' ') + 1, 3));
    for (size_t pos = lineEnd + 2; pos < head.size();) {
      size_t next = head.find("\r\n", pos);
      std::string line = head.substr(pos, next - pos);
      size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      // For an empty value the search returns npos, and the erase then clears the string.
      value.erase(0, value.find_first_not_of(' '));
      r.headers.emplace_back(line.substr(0, colon), value);
      pos = next + 2;
    }
    // Without a Content-Length the body counts as empty; chunked bodies are not decoded.
    size_t length = std::stoul(r.header("Content-Length").value_or("0"));
    if (headRequest_) length = 0;
    while (pending_.size() < length) {
      if (!fill()) return std::nullopt;
    }
    r.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return r;
  }

  // True when the server closed the connection without sending anything.
  bool closedSilently() {
    // Reads until an error ends the loop. A reset counts as closing too, since closing a socket
    // with unread input can cause one.
    while (fill()) {
    }
    return pending_.empty() && (lastError == boost::asio::error::eof ||
                                lastError == boost::asio::error::connection_reset);
  }

  void expectHeadResponse(bool on) { headRequest_ = on; }

  boost::system::error_code lastError;

 private:
  // Appends what has arrived, at most 4096 bytes at a time. It returns false on an error, end of
  // stream included, and leaves the reason in lastError.
  bool fill() {
    char buf[4096];
    size_t n = socket_.read_some(boost::asio::buffer(buf), lastError);
    if (lastError) return false;
    pending_.append(buf, n);
    return true;
  }

  // Must stay before socket_, which is built on it and has to be destroyed first.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::string pending_;
  bool headRequest_ = false;
};

// One request on a new connection.
inline std::optional<Response> roundTrip(unsigned short port, const std::string& raw) {
  Client c(port);
  c.send(raw);
  return c.read();
}

}  // namespace httptest
