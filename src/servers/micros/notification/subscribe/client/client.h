// The push of a notification to a subscriber's OnNotification method, and
// the outbound calls of the notification manager built on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "servers/micros/notification/handler/outbound.h"

namespace boost::asio::ssl {
class context;
}

namespace subscribe_client {

// Registry address under which subscribers are looked up.
inline constexpr char consulAddr[] = "localhost:8500";

inline constexpr std::chrono::milliseconds kDefaultPushTimeout{10000};

// How long one push may wait for the subscriber's answer; 0 waits without
// limit. Start-up sets it from the configuration.
void SetPushTimeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds PushTimeout();

// The token that the service's own calls (the pushes, the user-service
// refresh) carry from now on, as "Bearer <token>" under "__AUTH"; empty
// sends none. Start-up sets it from the configuration.
void SetCallToken(const std::string& token);

// The TLS client context of those calls from now on (rpc::tls's
// makeClientContext; PushTls); null: plain TCP. Start-up sets it.
void SetCallTls(std::shared_ptr<boost::asio::ssl::context> context);

// Pushes `data` for `userId` to the service registered as `addr`. False when
// the call failed or ran out of time; the pooled client is then dropped.
bool OnNotification(const std::string& addr, int64_t userId, const std::string& data);

// Pushes `data` to every subscriber in `addrs` at once and waits for all of
// them, each within the push deadline; element i tells whether addrs[i]
// took it. A push costs this thread one write; the replies are taken on
// the client event loop, and only the last one wakes this thread. A push
// whose connection failed is tried once more as OnNotification does; every
// failed push drops that subscriber's pooled client.
std::vector<bool> OnNotificationAll(const std::vector<std::string>& addrs, int64_t userId,
                                    const std::string& data);

// As OnNotificationAll, telling whose fault each failed push was (see
// notification::handler::PushOutcome): a subscriber whose name could not be
// looked up in the registry is not pushed to at all (NotTried); one the
// registry lists no instance of is Unlisted.
std::vector<notification::handler::PushOutcome> pushAll(const std::vector<std::string>& addrs,
                                                        int64_t userId, const std::string& data);

// Starts one push and returns; `done` gets how it ended, on the client
// event loop or on this thread. A connection found broken as the push
// starts is rebuilt once. The push deadline travels with the call but is
// kept by the caller (the manager), which then calls PushTimedOut.
void StartPush(const std::string& addr, int64_t userId, const std::string& data,
               notification::handler::PushDone done);
// StartPush when the subscriber's pooled client holds a live connection;
// never waits (no registry lookup, no dial, no retry), so it may run on the
// client event loop. False when the push did not start: `done` is left
// untouched and never runs.
bool StartPushNow(const std::string& addr, int64_t userId, const std::string& data,
                  notification::handler::PushDone& done);
// Counts a push the caller gave up on at its deadline and drops the
// subscriber's pooled client, as a push that ran out of time does.
void PushTimedOut(const std::string& addr);

// Drops the pooled client of a subscriber that left the list.
void Forget(const std::string& addr);

// The manager's outbound calls over RPC.
class RpcOutbound final : public notification::handler::Outbound {
 public:
  void UpdateUserInfo(int64_t userId) override;
  bool OnNotification(const std::string& addr, int64_t userId, const std::string& data) override;
  std::vector<bool> OnNotificationAll(const std::vector<std::string>& addrs, int64_t userId,
                                      const std::string& data) override;
  std::vector<notification::handler::PushOutcome> pushAll(const std::vector<std::string>& addrs,
                                                          int64_t userId,
                                                          const std::string& data) override;
  void startPush(const std::string& addr, int64_t userId, const std::string& data,
                 notification::handler::PushDone done) override;
  bool startPushNow(const std::string& addr, int64_t userId, const std::string& data,
                    notification::handler::PushDone& done) override;
  std::chrono::milliseconds pushTimeout() const override;
  void pushTimedOut(const std::string& addr) override;
};

}  // namespace subscribe_client
