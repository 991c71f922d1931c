// A stub registry answering from a script, with a store on it.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "registry/store/registry_store.h"
#include "stub_registry.h"

namespace registry::testing {

inline const std::string kFlags = std::to_string(kLockFlags);
inline const std::string kKey = "korvalen/notification/tcp@10.0.0.5:6123";
inline const std::string kPath = "/v1/kv/" + kKey;

// Answers by "METHOD target"; a reply queue is consumed until its last reply,
// which then repeats. Unscripted requests get a 599.
class Script {
 public:
  void on(const std::string& request, StubReply reply) {
    std::lock_guard lock(mutex_);
    replies_[request].push_back(std::move(reply));
  }
  // Runs before each answer, outside the script's lock; it may block.
  void beforeAnswer(std::function<void(const StubRequest&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  StubReply answer(const StubRequest& r) {
    std::function<void(const StubRequest&)> hook;
    {
      std::lock_guard lock(mutex_);
      hook = hook_;
    }
    if (hook) hook(r);
    std::lock_guard lock(mutex_);
    auto it = replies_.find(r.method + " " + r.target);
    if (it == replies_.end()) return {599, "unscripted"};
    StubReply reply = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    return reply;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::deque<StubReply>> replies_;
  std::function<void(const StubRequest&)> hook_;
};

inline StubReply entry(const std::string& session, uint64_t index, uint64_t flags = kLockFlags) {
  return {200,
          "[" + kvJson(kKey, "", flags, session, index) + "]",
          {{"X-Consul-Index", std::to_string(index)}}};
}
inline const StubReply kMissing{404, "", {{"X-Consul-Index", "3"}}};
inline const StubReply kTrue{200, "true"};

struct Harness {
  explicit Harness(std::map<std::string, std::string> env = {}) {
    stub =
        std::make_unique<StubRegistry>([this](const StubRequest& r) { return script.answer(r); });
    StoreOptions options;
    options.env = [env](const char* name) {
      auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    };
    options.warn = [](std::string_view) {};
    options.sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d); };
    auto made = RegistryStore::create({stub->address()}, options);
    EXPECT_TRUE(made.ok()) << made.error().text();
    if (made) store = std::move(*made);
  }
  ~Harness() {
    store.reset();  // ends the session watchers before the stub goes
    stub.reset();
  }

  // "METHOD target" of every request.
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& r : stub->requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  // Waits (up to a few seconds) until `count` requests contain `part`.
  void awaitRequests(const std::string& part, size_t count) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      size_t n = 0;
      for (const auto& l : sent()) n += l.find(part) != l.npos ? 1 : 0;
      if (n >= count) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // The same without the session watcher's reads, which run on their own
  // thread and so interleave freely.
  std::vector<std::string> sentByPut() const {
    auto out = sent();
    std::erase_if(out, [](const std::string& l) { return l.find("consistent=") != l.npos; });
    return out;
  }

  Script script;
  std::vector<std::chrono::milliseconds> sleeps;
  std::unique_ptr<StubRegistry> stub;
  std::unique_ptr<RegistryStore> store;
};

inline const WriteOptions kWithLifetime{std::chrono::seconds(20)};

}  // namespace registry::testing
