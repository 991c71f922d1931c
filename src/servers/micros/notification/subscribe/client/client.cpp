#include "servers/micros/notification/subscribe/client/client.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "log/log.h"
#include "servers/micros/common/clientpool.h"
#include "servers/micros/notification/subscribe/client/records.h"
#include "servers/micros/userservices/proto/client.h"

namespace subscribe_client {
namespace {

std::atomic<int64_t> pushTimeoutMs{kDefaultPushTimeout.count()};

}  // namespace

void SetPushTimeout(std::chrono::milliseconds timeout) {
  pushTimeoutMs = timeout.count() < 0 ? 0 : timeout.count();
}

std::chrono::milliseconds PushTimeout() {
  return std::chrono::milliseconds(pushTimeoutMs.load());
}

namespace {

// The manager pushes under its subscriber lock: a subscriber that never
// answers must not hold every later notification up.
rpc::client::CallContext pushContext() {
  auto timeout = PushTimeout();
  return timeout.count() > 0 ? rpc::client::CallContext::withTimeout(timeout)
                             : rpc::client::CallContext::background();
}

void pushFailed(const std::string& addr, const rpc::Error& e) {
  nflog::Debug("OnNotification failed to call: %v", e);
  common::mgr().RemoveClient(addr);
}

bool pushWithin(const std::string& addr, const rpc::client::CallContext& context,
                const Request& request) {
  auto client = common::mgr().GetClient(addr, consulAddr);
  Reply reply;
  rpc::Error e =
      client->call(context, "OnNotification", rpc::Payload::of(request), rpc::Payload::of(reply));
  if (e) {
    pushFailed(addr, e);
    return false;
  }
  return true;
}

// The pushes of one pass, shared with their completions: a completion that
// comes after the pass gave up still finds its reply record alive.
struct Pass {
  struct Push {
    Reply reply;
    rpc::Error error;
    bool done = false;
  };
  explicit Pass(size_t n) : pushes(n) {}

  std::mutex m;
  std::condition_variable allDone;
  size_t left = 0;
  std::vector<Push> pushes;
};

}  // namespace

bool OnNotification(const std::string& addr, int64_t userId, const std::string& data) {
  return pushWithin(addr, pushContext(), Request{userId, data});
}

std::vector<bool> OnNotificationAll(const std::vector<std::string>& addrs, int64_t userId,
                                    const std::string& data) {
  const Request request{userId, data};
  const auto context = pushContext();
  auto pass = std::make_shared<Pass>(addrs.size());
  for (size_t i = 0; i < addrs.size(); ++i) {
    auto client = common::mgr().GetClient(addrs[i], consulAddr);
    {
      std::lock_guard lock(pass->m);
      ++pass->left;
    }
    rpc::Error e =
        client->start(context, "OnNotification", rpc::Payload::of(request),
                      rpc::Payload::of(pass->pushes[i].reply), [pass, i](const rpc::Error& e) {
                        std::lock_guard lock(pass->m);
                        pass->pushes[i].error = e;
                        pass->pushes[i].done = true;
                        if (--pass->left == 0) pass->allDone.notify_one();
                      });
    if (e) {
      std::lock_guard lock(pass->m);
      --pass->left;
      pass->pushes[i].error = std::move(e);
      pass->pushes[i].done = true;
    }
  }

  std::vector<bool> delivered(addrs.size(), false);
  std::vector<rpc::Error> errors(addrs.size());
  {
    std::unique_lock lock(pass->m);
    auto allIn = [&] { return pass->left == 0; };
    if (context.deadline) {
      pass->allDone.wait_until(lock, *context.deadline, allIn);
    } else {
      pass->allDone.wait(lock, allIn);
    }
    for (size_t i = 0; i < addrs.size(); ++i) {
      const Pass::Push& p = pass->pushes[i];
      errors[i] = p.done ? p.error : rpc::client::deadlineError();
      delivered[i] = p.done && !p.error;
    }
  }
  for (size_t i = 0; i < addrs.size(); ++i) {
    if (delivered[i]) continue;
    // A connection that broke (a subscriber restarted, a cached connection
    // gone stale) gets the retries of a single push, within the deadline.
    if (errors[i].kind() == rpc::Error::Kind::Disconnected && !context.expired()) {
      delivered[i] = pushWithin(addrs[i], context, request);
      continue;
    }
    pushFailed(addrs[i], errors[i]);
  }
  return delivered;
}

void RpcOutbound::UpdateUserInfo(int64_t userId) {
  userservices::proto::UpdateUserInfo(userId);
}

bool RpcOutbound::OnNotification(const std::string& addr, int64_t userId, const std::string& data) {
  return subscribe_client::OnNotification(addr, userId, data);
}

std::vector<bool> RpcOutbound::OnNotificationAll(const std::vector<std::string>& addrs,
                                                 int64_t userId, const std::string& data) {
  return subscribe_client::OnNotificationAll(addrs, userId, data);
}

}  // namespace subscribe_client
