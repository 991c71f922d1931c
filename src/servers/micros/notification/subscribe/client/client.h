// The push of a notification to a subscriber's OnNotification method, and
// the outbound calls of the notification manager built on it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "rpc/client/client_options.h"
#include "servers/micros/notification/handler/notification_figures.h"
#include "servers/micros/notification/handler/outbound.h"
#include "servers/micros/notification/subscribe/client/records.h"

namespace common {
class ClientPool;
}

namespace subscribe_client {

inline constexpr std::chrono::milliseconds kDefaultPushTimeout{10000};

// The manager's outbound calls over RPC, through the client pool start-up
// built: pushes to the subscribers, looked up in the registry at
// `registryAddress`, and the user-service refresh.
//
//   common::ClientPool pool(discoveries);
//   auto outbound = std::make_shared<RpcOutbound>(pool, registry::builtinRegistryAddress());
//   outbound->setPushTimeout(std::chrono::milliseconds(conf.PushTimeoutMs));
//   notifier.setOutbound(outbound);
class RpcOutbound final : public notification::handler::Outbound {
 public:
  // `pool` must outlive this object and every push it started. Pushes are
  // counted in `figures`; without them, in figures of its own.
  RpcOutbound(common::ClientPool& pool, std::string registryAddress,
              std::chrono::milliseconds pushTimeout = kDefaultPushTimeout,
              std::shared_ptr<notification::handler::NotificationFigures> figures = nullptr);

  // How long one push may wait for the subscriber's answer; 0 waits without
  // limit.
  void setPushTimeout(std::chrono::milliseconds timeout);
  std::chrono::milliseconds pushTimeout() const override;

  // Asks the user service to refresh the user, one way: done once its frame
  // is written. A failure is logged and drops the pooled client.
  void UpdateUserInfo(int64_t userId) override;
  // Pushes `data` for `userId` to the service registered as `addr`. False
  // when the call failed or ran out of time; the pooled client is then
  // dropped.
  bool OnNotification(const std::string& addr, int64_t userId, const std::string& data) override;
  // Pushes `data` to every subscriber in `addrs` at once and waits for all
  // of them, each within the push deadline; element i tells whether
  // addrs[i] took it. A push costs this thread one write; the replies are
  // taken on the client event loop, and only the last one wakes this
  // thread. A push whose connection failed is tried once more as
  // OnNotification does; every failed push drops that subscriber's pooled
  // client.
  std::vector<bool> OnNotificationAll(const std::vector<std::string>& addrs, int64_t userId,
                                      const std::string& data) override;
  // As OnNotificationAll, telling whose fault each failed push was (see
  // notification::handler::PushOutcome): a subscriber whose name could not
  // be looked up in the registry is not pushed to at all (NotTried); one the
  // registry lists no instance of is Unlisted.
  std::vector<notification::handler::PushOutcome> pushAll(const std::vector<std::string>& addrs,
                                                          int64_t userId,
                                                          const std::string& data) override;
  // Starts one push and returns; `done` gets how it ended, on the client
  // event loop or on this thread. A connection found broken as the push
  // starts is rebuilt once. The push deadline travels with the call but is
  // kept by the caller (the manager), which then calls pushTimedOut.
  void startPush(const std::string& addr, int64_t userId, const std::string& data,
                 notification::handler::PushDone done) override;
  // startPush when the subscriber's pooled client holds a live connection;
  // never waits (no registry lookup, no dial, no retry), so it may run on
  // the client event loop. False when the push did not start: `done` is
  // left untouched and never runs.
  bool startPushNow(const std::string& addr, int64_t userId, const std::string& data,
                    notification::handler::PushDone& done) override;
  // Counts a push the caller gave up on at its deadline and drops the
  // subscriber's pooled client, as a push that ran out of time does.
  void pushTimedOut(const std::string& addr) override;

  // Drops the pooled client of a subscriber that left the list.
  void forget(const std::string& addr);

 private:
  struct Pass;
  rpc::client::CallContext pushContext() const;
  void pushFailed(const std::string& addr, const base::Error& e);
  notification::handler::PushOutcome pushWithin(const std::string& addr,
                                                const rpc::client::CallContext& context,
                                                const Request& request,
                                                std::chrono::steady_clock::time_point started);

  common::ClientPool& pool_;
  const std::string registryAddress_;
  const std::shared_ptr<notification::handler::NotificationFigures> figures_;
  std::atomic<int64_t> pushTimeoutMs_;
};

}  // namespace subscribe_client
