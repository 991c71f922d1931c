#include "servers/micros/notification/subscribe/client/client.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "log/log.h"
#include "metrics/figures.h"
#include "servers/micros/common/client_pool.h"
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

void SetCallTls(std::shared_ptr<boost::asio::ssl::context> context) {
  common::mgr().setTls(std::move(context));
}

namespace {

// A subscriber that never answers must not hold its later notifications
// (and the posts waiting for them) up for ever.
rpc::client::CallContext pushContext() {
  auto timeout = PushTimeout();
  return timeout.count() > 0 ? rpc::client::CallContext::withTimeout(timeout)
                             : rpc::client::CallContext::background();
}

// Counts one push by how it ended: a push cut by the pass's deadline counts
// as run out of time, whatever the transport said.
void countPush(const base::Error& e, const rpc::client::CallContext& context,
               metrics::Clock::time_point started, metrics::Clock::time_point ended) {
  metrics::pushDone(!e ? metrics::PushOutcome::Ok
                    : e.kind() == base::Error::Kind::Deadline || context.expired()
                        ? metrics::PushOutcome::Deadline
                        : metrics::PushOutcome::Failed,
                    ended - started);
}

void pushFailed(const std::string& addr, const base::Error& e) {
  nflog::Debug("OnNotification failed to call: %v", e);
  common::mgr().removeClient(addr);
}

using notification::handler::PushOutcome;

// Whose fault a failed push was.
PushOutcome outcomeOf(const base::Error& e) {
  if (!e) return PushOutcome::Delivered;
  switch (e.kind()) {
    case base::Error::Kind::Overloaded:  // this instance could not take the call on
    case base::Error::Kind::Closed:      // the client was dropped under the push
      return PushOutcome::NotTried;
    case base::Error::Kind::Failed:
      if (e.text() == rpc::client::kNoServerText) return PushOutcome::Unlisted;
      return PushOutcome::Failed;
    default:
      return PushOutcome::Failed;
  }
}

PushOutcome pushWithin(const std::string& addr, const rpc::client::CallContext& context,
                       const Request& request, metrics::Clock::time_point started) {
  common::PooledClient pooled = common::mgr().lookup(addr, consulAddr);
  if (pooled.fallback) {
    // The registry could not be asked: nothing to push to, and no fault of
    // the subscriber.
    pushFailed(addr, base::Error::failed("subscriber lookup failed"));
    return PushOutcome::NotTried;
  }
  Reply reply;
  base::Error e = pooled.client->call(context, "OnNotification", rpc::Payload::of(request),
                                      rpc::Payload::of(reply));
  countPush(e, context, started, metrics::Clock::now());
  if (e) pushFailed(addr, e);
  return outcomeOf(e);
}

// The pushes of one pass, shared with their completions: a completion that
// comes after the pass gave up still finds its reply record alive.
struct Pass {
  struct Push {
    Reply reply;
    base::Error error;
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
  return pushWithin(addr, pushContext(), Request{userId, data}, metrics::Clock::now()) ==
         PushOutcome::Delivered;
}

std::vector<bool> OnNotificationAll(const std::vector<std::string>& addrs, int64_t userId,
                                    const std::string& data) {
  std::vector<bool> delivered;
  for (PushOutcome o : pushAll(addrs, userId, data)) {
    delivered.push_back(o == PushOutcome::Delivered);
  }
  return delivered;
}

void Forget(const std::string& addr) {
  common::mgr().removeClient(addr);
}

std::vector<PushOutcome> pushAll(const std::vector<std::string>& addrs, int64_t userId,
                                 const std::string& data) {
  const Request request{userId, data};
  const auto context = pushContext();
  const auto started = metrics::Clock::now();
  auto pass = std::make_shared<Pass>(addrs.size());
  std::vector<bool> notTried(addrs.size(), false);
  for (size_t i = 0; i < addrs.size(); ++i) {
    common::PooledClient pooled = common::mgr().lookup(addrs[i], consulAddr);
    if (pooled.fallback) {
      // The registry could not be asked for this name: no push, no fault
      // of the subscriber's.
      notTried[i] = true;
      std::lock_guard lock(pass->m);
      pass->pushes[i].done = true;
      pass->pushes[i].error = base::Error::failed("subscriber lookup failed");
      pass->pushes[i].ended = metrics::Clock::now();
      continue;
    }
    const auto& client = pooled.client;
    {
      std::lock_guard lock(pass->m);
      ++pass->left;
    }
    base::Error e =
        client->start(context, "OnNotification", rpc::Payload::of(request),
                      rpc::Payload::of(pass->pushes[i].reply), [pass, i](const base::Error& e) {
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
  std::vector<base::Error> errors(addrs.size());
  std::vector<metrics::Clock::time_point> ended(addrs.size());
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
      ended[i] = p.done ? p.ended : metrics::Clock::now();
    }
  }
  std::vector<PushOutcome> outcomes(addrs.size());
  for (size_t i = 0; i < addrs.size(); ++i) {
    if (notTried[i]) {
      pushFailed(addrs[i], errors[i]);
      outcomes[i] = PushOutcome::NotTried;
      continue;
    }
    // A connection that broke (a subscriber restarted, a cached connection
    // gone stale) gets the retries of a single push, within the deadline;
    // that push counts once, as it ends.
    if (!delivered[i] && errors[i].kind() == base::Error::Kind::Disconnected &&
        !context.expired()) {
      outcomes[i] = pushWithin(addrs[i], context, request, started);
      continue;
    }
    countPush(delivered[i] ? base::Error{} : errors[i], context, started, ended[i]);
    if (!delivered[i]) pushFailed(addrs[i], errors[i]);
    outcomes[i] = delivered[i] ? PushOutcome::Delivered : outcomeOf(errors[i]);
  }
  return outcomes;
}

namespace {

// Request and reply live until the call ends, which may be after the caller
// gave up on it.
struct PushCall {
  Request request;
  Reply reply;
};

// How a started push reports its end.
rpc::client::ServerConnection::Done pushEnded(const std::shared_ptr<PushCall>& call,
                                              const std::string& addr,
                                              const rpc::client::CallContext& context,
                                              metrics::Clock::time_point started,
                                              notification::handler::PushDone done) {
  return [call, addr, context, started, done = std::move(done)](const base::Error& e) {
    // Past the deadline the caller has counted it already.
    if (!context.expired()) countPush(e, context, started, metrics::Clock::now());
    if (e) pushFailed(addr, e);
    done(outcomeOf(e));
  };
}

}  // namespace

void StartPush(const std::string& addr, int64_t userId, const std::string& data,
               notification::handler::PushDone done) {
  auto call = std::make_shared<PushCall>(PushCall{Request{userId, data}, Reply{}});
  const auto context = pushContext();
  const auto started = metrics::Clock::now();
  for (int attempt = 0;; ++attempt) {
    common::PooledClient pooled = common::mgr().lookup(addr, consulAddr);
    if (pooled.fallback) {
      pushFailed(addr, base::Error::failed("subscriber lookup failed"));
      done(PushOutcome::NotTried);
      return;
    }
    base::Error e = pooled.client->start(context, "OnNotification", rpc::Payload::of(call->request),
                                         rpc::Payload::of(call->reply),
                                         pushEnded(call, addr, context, started, done));
    if (!e) return;
    // A cached connection gone stale: one more try, which dials anew.
    if (attempt == 0 && e.kind() == base::Error::Kind::Disconnected && !context.expired()) continue;
    pushFailed(addr, e);
    countPush(e, context, started, metrics::Clock::now());
    done(outcomeOf(e));
    return;
  }
}

bool StartPushNow(const std::string& addr, int64_t userId, const std::string& data,
                  notification::handler::PushDone& done) {
  std::shared_ptr<rpc::client::ServiceClient> client = common::mgr().Find(addr);
  if (!client) return false;
  auto call = std::make_shared<PushCall>(PushCall{Request{userId, data}, Reply{}});
  const auto context = pushContext();
  // Whatever keeps the push from starting here (no live connection, a
  // client closed meanwhile) is left to StartPush, which may wait.
  return !client->start(context, "OnNotification", rpc::Payload::of(call->request),
                        rpc::Payload::of(call->reply),
                        pushEnded(call, addr, context, metrics::Clock::now(), done),
                        rpc::client::ServiceClient::Dialing::Never);
}

void PushTimedOut(const std::string& addr) {
  metrics::pushDone(metrics::PushOutcome::Deadline, PushTimeout());
  pushFailed(addr, rpc::client::deadlineError());
}

void RpcOutbound::startPush(const std::string& addr, int64_t userId, const std::string& data,
                            notification::handler::PushDone done) {
  StartPush(addr, userId, data, std::move(done));
}

bool RpcOutbound::startPushNow(const std::string& addr, int64_t userId, const std::string& data,
                               notification::handler::PushDone& done) {
  return StartPushNow(addr, userId, data, done);
}

std::chrono::milliseconds RpcOutbound::pushTimeout() const {
  return PushTimeout();
}

void RpcOutbound::pushTimedOut(const std::string& addr) {
  PushTimedOut(addr);
}

void RpcOutbound::UpdateUserInfo(int64_t userId) {
  userservices::proto::UpdateUserInfo(userId);
}

bool RpcOutbound::OnNotification(const std::string& addr, int64_t userId, const std::string& data) {
  return subscribe_client::OnNotification(addr, userId, data);
}

std::vector<PushOutcome> RpcOutbound::pushAll(const std::vector<std::string>& addrs, int64_t userId,
                                              const std::string& data) {
  return subscribe_client::pushAll(addrs, userId, data);
}

std::vector<bool> RpcOutbound::OnNotificationAll(const std::vector<std::string>& addrs,
                                                 int64_t userId, const std::string& data) {
  return subscribe_client::OnNotificationAll(addrs, userId, data);
}

}  // namespace subscribe_client
