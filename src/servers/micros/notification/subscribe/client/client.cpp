#include "servers/micros/notification/subscribe/client/client.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/about_to_wait.h"
#include "log/log.h"
#include "metrics/figures.h"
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

void SetCallToken(const std::string& token) {
  common::mgr().setCallToken(token);
}

namespace {

// The manager pushes under its subscriber lock: a subscriber that never
// answers must not hold every later notification up.
rpc::client::CallContext pushContext() {
  auto timeout = PushTimeout();
  return timeout.count() > 0 ? rpc::client::CallContext::withTimeout(timeout)
                             : rpc::client::CallContext::background();
}

// Counts one push by how it ended: a push cut by the pass's deadline counts
// as run out of time, whatever the transport said.
void countPush(const rpc::Error& e, const rpc::client::CallContext& context,
               metrics::Clock::time_point started, metrics::Clock::time_point ended) {
  metrics::pushDone(!e ? metrics::PushOutcome::Ok
                    : e.kind() == rpc::Error::Kind::Deadline || context.expired()
                        ? metrics::PushOutcome::Deadline
                        : metrics::PushOutcome::Failed,
                    ended - started);
}

void pushFailed(const std::string& addr, const rpc::Error& e) {
  nflog::Debug("OnNotification failed to call: %v", e);
  common::mgr().RemoveClient(addr);
}

bool pushWithin(const std::string& addr, const rpc::client::CallContext& context,
                const Request& request, metrics::Clock::time_point started) {
  auto client = common::mgr().GetClient(addr, consulAddr);
  Reply reply;
  rpc::Error e =
      client->call(context, "OnNotification", rpc::Payload::of(request), rpc::Payload::of(reply));
  countPush(e, context, started, metrics::Clock::now());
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
    metrics::Clock::time_point ended;
  };
  explicit Pass(size_t n) : pushes(n) {}

  std::mutex m;
  std::condition_variable allDone;
  size_t left = 0;
  std::vector<Push> pushes;
};

}  // namespace

bool OnNotification(const std::string& addr, int64_t userId, const std::string& data) {
  return pushWithin(addr, pushContext(), Request{userId, data}, metrics::Clock::now());
}

std::vector<bool> OnNotificationAll(const std::vector<std::string>& addrs, int64_t userId,
                                    const std::string& data) {
  const Request request{userId, data};
  const auto context = pushContext();
  const auto started = metrics::Clock::now();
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
                        pass->pushes[i].ended = metrics::Clock::now();
                        if (--pass->left == 0) pass->allDone.notify_one();
                      });
    if (e) {
      std::lock_guard lock(pass->m);
      --pass->left;
      pass->pushes[i].error = std::move(e);
      pass->pushes[i].done = true;
      pass->pushes[i].ended = metrics::Clock::now();
    }
  }

  std::vector<bool> delivered(addrs.size(), false);
  std::vector<rpc::Error> errors(addrs.size());
  std::vector<metrics::Clock::time_point> ended(addrs.size());
  {
    std::unique_lock lock(pass->m);
    if (pass->left > 0) {
      // The pass now waits for other processes: the thread it runs on can
      // give its other work away at once rather than when it notices.
      lock.unlock();
      base::aboutToWait();
      lock.lock();
    }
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
      ended[i] = p.done ? p.ended : metrics::Clock::now();
    }
  }
  for (size_t i = 0; i < addrs.size(); ++i) {
    // A connection that broke (a subscriber restarted, a cached connection
    // gone stale) gets the retries of a single push, within the deadline;
    // that push counts once, as it ends.
    if (!delivered[i] && errors[i].kind() == rpc::Error::Kind::Disconnected && !context.expired()) {
      delivered[i] = pushWithin(addrs[i], context, request, started);
      continue;
    }
    countPush(delivered[i] ? rpc::Error{} : errors[i], context, started, ended[i]);
    if (!delivered[i]) pushFailed(addrs[i], errors[i]);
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
