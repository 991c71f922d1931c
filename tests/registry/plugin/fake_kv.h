// A small in-memory registry behind the recording stub: just enough of the
// key-value and session requests for the plug-in's writes, reads and
// deletes to work, with switches that make the sessions or reads fail.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "stub_registry.h"

namespace registry::testing {

class FakeKv {
 public:
  FakeKv() : stub_([this](const StubRequest& r) { return answer(r); }) {}

  std::string address() const { return stub_.address(); }

  // "METHOD target" of every request except the session watchers' reads,
  // which run on threads of their own and so interleave freely.
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& r : stub_.requests()) {
      if (r.target.find("consistent=&index=") != std::string::npos) continue;
      out.push_back(r.method + " " + r.target);
    }
    return out;
  }
  std::vector<StubRequest> requests() const { return stub_.requests(); }

  bool has(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return entries_.count(key) > 0;
  }
  std::string value(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    return it == entries_.end() ? "<missing>" : it->second.value;
  }
  void set(const std::string& key, const std::string& value) {
    std::lock_guard lock(mutex_);
    entries_[key].value = value;
  }
  void erase(const std::string& key) {
    std::lock_guard lock(mutex_);
    entries_.erase(key);
  }

  std::atomic<bool> failSessions{false};  // session creation answers 500

 private:
  struct Entry {
    std::string value;
    std::string session;
    uint64_t flags = 0;
  };

  static std::string queryValue(const std::string& query, const std::string& name) {
    const std::string needle = name + "=";
    size_t pos = 0;
    while ((pos = query.find(needle, pos)) != std::string::npos) {
      if (pos == 0 || query[pos - 1] == '&') {
        const size_t start = pos + needle.size();
        return query.substr(start, query.find('&', start) - start);
      }
      pos += needle.size();
    }
    return "";
  }

  StubReply answer(const StubRequest& r) {
    const size_t q = r.target.find('?');
    const std::string path = r.target.substr(0, q);
    const std::string query = q == std::string::npos ? "" : r.target.substr(q + 1);
    std::lock_guard lock(mutex_);
    if (path == "/v1/session/create") {
      if (failSessions) return {500, "no sessions today"};
      return {200, "{\"ID\":\"s" + std::to_string(++sessions_) + "\"}"};
    }
    if (path.rfind("/v1/session/renew/", 0) == 0) return {200, "[]"};
    if (path.rfind("/v1/kv/", 0) != 0) return {404, ""};
    const std::string key = path.substr(7);
    auto it = entries_.find(key);
    if (r.method == "GET") {
      // A watcher's blocking read: answer "gone" so that it ends at once.
      if (it == entries_.end() || query.find("index=") != std::string::npos) {
        return {404, "", {{"X-Consul-Index", "5"}}};
      }
      return {200,
              "[" + kvJson(key, it->second.value, it->second.flags, it->second.session) + "]",
              {{"X-Consul-Index", "10"}}};
    }
    if (r.method == "DELETE") {
      entries_.erase(key);
      return {200, "true"};
    }
    Entry& e = entries_[key];
    e.flags = std::stoull(queryValue(query, "flags"));
    if (const std::string session = queryValue(query, "acquire"); !session.empty()) {
      e.session = session;
    } else {
      e.value = r.body;
    }
    return {200, "true"};
  }

  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  int sessions_ = 0;
  StubRegistry stub_;  // last: stops answering before the entries go
};

}  // namespace registry::testing
