// A recording HTTP server on 127.0.0.1 that stands in for the registry in
// tests: every request is recorded, and a handler chosen by the test answers
// it. Each connection is served on its own thread, so a handler may block.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace registry::testing {

struct StubRequest {
  std::string method;
  std::string target;                          // path and query, as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct StubReply {
  StubReply(int status = 200, std::string body = "",
            std::map<std::string, std::string> headers = {})
      : status(status), body(std::move(body)), headers(std::move(headers)) {}

  int status;
  std::string body;
  std::map<std::string, std::string> headers;
};

class StubRegistry {
 public:
  using Handler = std::function<StubReply(const StubRequest&)>;

  explicit StubRegistry(Handler handler);
  ~StubRegistry();

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<StubRequest> requests() const;

 private:
  void acceptLoop();
  void serve(int fd);

  Handler handler_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<StubRequest> requests_;
  std::vector<int> connections_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// A key-value entry as the registry lists it; value "" is sent as null.
std::string kvJson(const std::string& key, const std::string& value, uint64_t flags = 0,
                   const std::string& session = "", uint64_t modifyIndex = 10);

}  // namespace registry::testing
