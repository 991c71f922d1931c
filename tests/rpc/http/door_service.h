// A small service behind the HTTP doors: a greeting shaped like the
// notification service's, a metadata echo, a failing method and a count of
// calls that tests can wait on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/record.h"
#include "rpc/server/rpc_server.h"

namespace httptest {

struct Request {
  std::string Name;
  int64_t UserId = 0;
};
NF_RECORD(Request, "proto.Request", Name, UserId)

struct Reply {
  std::string Data;
  int64_t RetCode = 0;
};
NF_RECORD(Reply, "proto.Response", Data, RetCode)

class DoorService {
 public:
  base::Error SayHello(rpc::CallContext&, const Request& a, Reply& r) {
    r.Data = "Hello from notification:" + a.Name;
    count();
    return {};
  }
  // Sends the request metadata back as reply metadata and lists it in Data.
  base::Error Echo(rpc::CallContext& ctx, const Request&, Reply& r) {
    for (const auto& [k, v] : ctx.requestMetadata) {
      r.Data += k + "=" + v + ";";
      ctx.replyMetadata[k] = v;
    }
    count();
    return {};
  }
  base::Error Fail(rpc::CallContext&, const Request&, Reply&) {
    count();
    return base::Error::failed("refused");
  }

  // Waits until the test opens the gate.
  base::Error Slow(rpc::CallContext&, const Request& a, Reply& r) {
    std::unique_lock lock(m_);
    ++slowEntered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return slowOpen_; });
    r.Data = "slow:" + a.Name;
    return {};
  }
  void openSlow() {
    std::lock_guard lock(m_);
    slowOpen_ = true;
    cv_.notify_all();
  }
  int slowEntered() {
    std::lock_guard lock(m_);
    return slowEntered_;
  }
  // Waits (at most ten seconds) until `n` slow calls are running.
  bool waitSlow(int n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return slowEntered_ >= n; });
  }

  rpc::Service describe() {
    rpc::Service s(*this, "*httptest.DoorService");
    s.method("SayHello", &DoorService::SayHello)
        .method("Slow", &DoorService::Slow)
        .method("Echo", &DoorService::Echo)
        .method("Fail", &DoorService::Fail);
    return s;
  }

  // Waits (at most ten seconds) until `n` calls have been made.
  bool waitCalls(int n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_ >= n; });
  }
  int calls() {
    std::lock_guard lock(m_);
    return calls_;
  }

 private:
  void count() {
    std::lock_guard lock(m_);
    ++calls_;
    cv_.notify_all();
  }

  std::mutex m_;
  std::condition_variable cv_;
  int calls_ = 0;
  int slowEntered_ = 0;
  bool slowOpen_ = false;
};

}  // namespace httptest
