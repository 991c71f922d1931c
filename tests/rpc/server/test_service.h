// A small service for server tests: echo, failures, a method that waits for
// the test to let it go, and replies of a chosen size.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>

#include "base/record.h"
#include "rpc/codec/payload_codec.h"
#include "rpc/protocol/message.h"
#include "rpc/server/rpc_server.h"

namespace servertest {

struct Args {
  std::string Name;
  int64_t UserId = 0;
};
NF_RECORD(Args, "servertest.Args", Name, UserId)

struct Reply {
  std::string Data;
  int64_t RetCode = 0;
};
NF_RECORD(Reply, "servertest.Reply", Data, RetCode)

// Opens once; every waiter then passes.
class Gate {
 public:
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  // The flag is checked under the lock before sleeping, so a wait() that comes after open()
  // returns at once, and a spurious wakeup goes back to sleep.
  void wait() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

class TestService {
 public:
  base::Error Echo(rpc::CallContext& ctx, const Args& a, Reply& r) {
    r.Data = "echo:" + a.Name;
    r.RetCode = a.UserId;
    // RetCode carries UserId back unless the call has a deadline, which replaces it: UserId 7
    // gives 7 without a deadline, 1 while there is time left and -1 once it has passed.
    if (ctx.deadline) r.RetCode = ctx.deadlinePassed() ? -1 : 1;
    if (!a.Name.empty() && a.Name[0] == '@') ctx.replyMetadata["who"] = a.Name;
    return {};
  }
  // Fills in the reply and a metadata entry before it fails, so a test can tell whether either one
  // reaches the caller along with the error.
  base::Error Fail(rpc::CallContext& ctx, const Args&, Reply& r) {
    r.Data = "partial";
    ctx.replyMetadata["__rpc_error__"] = "not this one";
    return base::Error::failed("refused");
  }
  base::Error Explode(rpc::CallContext&, const Args&, Reply&) { throw std::runtime_error("boom"); }
  // Waits until the test opens the gate.
  base::Error Slow(rpc::CallContext&, const Args& a, Reply& r) {
    // Counted before blocking: once a test sees the count rise, the call is inside the method and
    // stays there until slowGate is open.
    ++slowEntered;
    slowGate.wait();
    r.Data = "slow:" + a.Name;
    return {};
  }
  // A reply whose Data is UserId bytes long.
  base::Error Sized(rpc::CallContext&, const Args& a, Reply& r) {
    // UserId has to be zero or more: the cast would turn -1 into the largest size_t, and assign
    // would throw.
    r.Data.assign(static_cast<size_t>(a.UserId), 'x');
    return {};
  }
  base::Error hidden(rpc::CallContext&, const Args&, Reply&) { return {}; }

  rpc::Service describe() {
    // Slow and Sized are each registered under two names, once with Blocking::Never and once
    // without it, so the same body can be run under both declarations.
    rpc::Service s(*this, "*servertest.TestService");
    using rpc::Blocking;
    s.method("Echo", &TestService::Echo, Blocking::Never)
        .method("Fail", &TestService::Fail, Blocking::Never)
        .method("Explode", &TestService::Explode, Blocking::Never)
        .method("Slow", &TestService::Slow)
        .method("Sized", &TestService::Sized, Blocking::Never)
        .method("SizedOnWorker", &TestService::Sized)
        // Wrongly declared: it waits on the reading thread.
        .method("SlowInPlace", &TestService::Slow, Blocking::Never)
        .method("hidden", &TestService::hidden);
    return s;
  }

  Gate slowGate;
  std::atomic<int> slowEntered{0};
};

// A server with one I/O thread: enough for tests.
inline rpc::ServerOptions oneIoThread() {
  rpc::ServerOptions o;
  o.ioThreads = 1;
  return o;
}

inline std::string msgpackOf(const Args& a) {
  std::string out;
  rpc::CodecTable::find(rpc::CodecTable::kMsgPack)->encode(rpc::Payload::of(a), out);
  return out;
}

inline Reply replyOf(const rpc::protocol::RpcMessage& m) {
  Reply r;
  base::Error e = rpc::CodecTable::find(static_cast<int>(m.serializeType()))
                      ->decode(m.payload(), rpc::Payload::of(r));
  // A decode failure becomes the Data text, so a test comparing Data fails with the reason in its
  // output.
  if (e) r.Data = "<undecodable: " + e.text() + ">";
  return r;
}

inline rpc::protocol::RpcMessage request(std::string service, std::string method, const Args& a,
                                         uint64_t seq = 1) {
  rpc::protocol::RpcMessage m;
  m.setSerializeType(rpc::protocol::SerializeType::MsgPack);
  m.setSeq(seq);
  m.setServicePath(std::move(service));
  m.setMethod(std::move(method));
  m.setPayload(msgpackOf(a));
  return m;
}

}  // namespace servertest
