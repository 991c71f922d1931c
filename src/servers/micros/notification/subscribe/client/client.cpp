#include "servers/micros/notification/subscribe/client/client.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "log/log.h"
#include "servers/micros/common/client_pool.h"
#include "servers/micros/notification/subscribe/client/records.h"
#include "servers/micros/userservices/proto/client.h"

namespace subscribe_client {

using notification::handler::NotificationFigures;
using Clock = NotificationFigures::Clock;

RpcOutbound::RpcOutbound(common::ClientPool& pool, std::string registryAddress,
                         std::chrono::milliseconds pushTimeout,
                         std::shared_ptr<NotificationFigures> figures)
    : pool_(pool),
      registryAddress_(std::move(registryAddress)),
      figures_(figures ? std::move(figures) : std::make_shared<NotificationFigures>()),
      pushTimeoutMs_(0) {
  setPushTimeout(pushTimeout);
}

void RpcOutbound::setPushTimeout(std::chrono::milliseconds timeout) {
  pushTimeoutMs_ = timeout.count() < 0 ? 0 : timeout.count();
}

std::chrono::milliseconds RpcOutbound::pushTimeout() const {
  return std::chrono::milliseconds(pushTimeoutMs_.load());
}

// A subscriber that never answers must not hold its later notifications
// (and the posts waiting for them) up for ever.
rpc::client::CallContext RpcOutbound::pushContext() const {
  auto timeout = pushTimeout();
  return timeout.count() > 0 ? rpc::client::CallContext::withTimeout(timeout)
                             : rpc::client::CallContext::background();
}

namespace {

void dropAfterFailure(common::ClientPool& pool, const std::string& addr, const base::Error& e) {
  nflog::Debug("OnNotification failed to call: %v", e);
  pool.removeClient(addr);
}

}  // namespace

void RpcOutbound::pushFailed(const std::string& addr, const base::Error& e) {
  dropAfterFailure(pool_, addr, e);
}

namespace {

// Counts one push by how it ended: a push cut by the pass's deadline counts
// as run out of time, whatever the transport said.
void countPush(NotificationFigures& figures, const base::Error& e,
               const rpc::client::CallContext& context, Clock::time_point started,
               Clock::time_point ended) {
  using Push = NotificationFigures::Push;
  figures.pushed(!e                                                             ? Push::Ok
                 : e.kind() == base::Error::Kind::Deadline || context.expired() ? Push::Deadline
                                                                                : Push::Failed,
                 ended - started);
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

}  // namespace

PushOutcome RpcOutbound::pushWithin(const std::string& addr,
                                    const rpc::client::CallContext& context, const Request& request,
                                    Clock::time_point started) {
  common::PooledClient pooled = pool_.lookup(addr, registryAddress_);
  if (pooled.fallback) {
    // The registry could not be asked: nothing to push to, and no fault of
    // the subscriber.
    pushFailed(addr, base::Error::failed("subscriber lookup failed"));
    return PushOutcome::NotTried;
  }
  Reply reply;
  base::Error e = pooled.client->call(context, "OnNotification", rpc::Payload::of(request),
                                      rpc::Payload::of(reply));
  countPush(*figures_, e, context, started, Clock::now());
  if (e) pushFailed(addr, e);
  return outcomeOf(e);
}

// The pushes of one pass, shared with their completions: a completion that
// comes after the pass gave up still finds its reply record alive.
struct RpcOutbound::Pass {
  struct Push {
    Reply reply;
    base::Error error;
    bool done = false;
    Clock::time_point ended;
  };
  explicit Pass(size_t n) : pushes(n) {}

  std::mutex m;
  std::condition_variable allDone;
  size_t left = 0;
  std::vector<Push> pushes;
};

bool RpcOutbound::OnNotification(const std::string& addr, int64_t userId, const std::string& data) {
  return pushWithin(addr, pushContext(), Request{userId, data}, Clock::now()) ==
         PushOutcome::Delivered;
}

std::vector<bool> RpcOutbound::OnNotificationAll(const std::vector<std::string>& addrs,
                                                 int64_t userId, const std::string& data) {
  std::vector<bool> delivered;
  for (PushOutcome o : pushAll(addrs, userId, data)) {
    delivered.push_back(o == PushOutcome::Delivered);
  }
  return delivered;
}

void RpcOutbound::forget(const std::string& addr) {
  pool_.removeClient(addr);
}

std::vector<PushOutcome> RpcOutbound::pushAll(const std::vector<std::string>& addrs, int64_t userId,
                                              const std::string& data) {
  const Request request{userId, data};
  const auto context = pushContext();
  const auto started = Clock::now();
  auto pass = std::make_shared<Pass>(addrs.size());
  std::vector<bool> notTried(addrs.size(), false);
  for (size_t i = 0; i < addrs.size(); ++i) {
    common::PooledClient pooled = pool_.lookup(addrs[i], registryAddress_);
    if (pooled.fallback) {
      // The registry could not be asked for this name: no push, no fault
      // of the subscriber's.
      notTried[i] = true;
      std::lock_guard lock(pass->m);
      pass->pushes[i].done = true;
      pass->pushes[i].error = base::Error::failed("subscriber lookup failed");
      pass->pushes[i].ended = Clock::now();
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
                        pass->pushes[i].ended = Clock::now();
                        if (--pass->left == 0) pass->allDone.notify_one();
                      });
    if (e) {
      std::lock_guard lock(pass->m);
      --pass->left;
      pass->pushes[i].error = std::move(e);
      pass->pushes[i].done = true;
      pass->pushes[i].ended = Clock::now();
    }
  }

  std::vector<bool> delivered(addrs.size(), false);
  std::vector<base::Error> errors(addrs.size());
  std::vector<Clock::time_point> ended(addrs.size());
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
      ended[i] = p.done ? p.ended : Clock::now();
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
    countPush(*figures_, delivered[i] ? base::Error{} : errors[i], context, started, ended[i]);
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

// What a failed push does once it ended: the pool outlives the pushes, this
// object need not.
std::function<void(const base::Error&)> failedPush(common::ClientPool& pool,
                                                   const std::string& addr) {
  return [&pool, addr](const base::Error& e) { dropAfterFailure(pool, addr, e); };
}

// How a started push reports its end.
rpc::client::ServerConnection::Done pushEnded(std::shared_ptr<NotificationFigures> figures,
                                              std::function<void(const base::Error&)> failed,
                                              const std::shared_ptr<PushCall>& call,
                                              const std::string& addr,
                                              const rpc::client::CallContext& context,
                                              Clock::time_point started,
                                              notification::handler::PushDone done) {
  return [figures = std::move(figures), failed = std::move(failed), call, addr, context, started,
          done = std::move(done)](const base::Error& e) {
    // Past the deadline the caller has counted it already.
    if (!context.expired()) countPush(*figures, e, context, started, Clock::now());
    if (e) failed(e);
    done(outcomeOf(e));
  };
}

}  // namespace

void RpcOutbound::startPush(const std::string& addr, int64_t userId, const std::string& data,
                            notification::handler::PushDone done) {
  auto call = std::make_shared<PushCall>(PushCall{Request{userId, data}, Reply{}});
  const auto context = pushContext();
  const auto started = Clock::now();
  for (int attempt = 0;; ++attempt) {
    common::PooledClient pooled = pool_.lookup(addr, registryAddress_);
    if (pooled.fallback) {
      pushFailed(addr, base::Error::failed("subscriber lookup failed"));
      done(PushOutcome::NotTried);
      return;
    }
    base::Error e = pooled.client->start(
        context, "OnNotification", rpc::Payload::of(call->request), rpc::Payload::of(call->reply),
        pushEnded(figures_, failedPush(pool_, addr), call, addr, context, started, done));
    if (!e) return;
    // A cached connection gone stale: one more try, which dials anew.
    if (attempt == 0 && e.kind() == base::Error::Kind::Disconnected && !context.expired()) continue;
    pushFailed(addr, e);
    countPush(*figures_, e, context, started, Clock::now());
    done(outcomeOf(e));
    return;
  }
}

bool RpcOutbound::startPushNow(const std::string& addr, int64_t userId, const std::string& data,
                               notification::handler::PushDone& done) {
  std::shared_ptr<rpc::client::ServiceClient> client = pool_.find(addr);
  if (!client) return false;
  auto call = std::make_shared<PushCall>(PushCall{Request{userId, data}, Reply{}});
  const auto context = pushContext();
  // Whatever keeps the push from starting here (no live connection, a
  // client closed meanwhile) is left to StartPush, which may wait.
  return !client->start(
      context, "OnNotification", rpc::Payload::of(call->request), rpc::Payload::of(call->reply),
      pushEnded(figures_, failedPush(pool_, addr), call, addr, context, Clock::now(), done),
      rpc::client::ServiceClient::Dialing::Never);
}

void RpcOutbound::pushTimedOut(const std::string& addr) {
  figures_->pushed(NotificationFigures::Push::Deadline, pushTimeout());
  pushFailed(addr, rpc::client::deadlineError());
}

void RpcOutbound::UpdateUserInfo(int64_t userId) {
  userservices::proto::UpdateUserInfo(pool_, registryAddress_, userId);
}

}  // namespace subscribe_client
