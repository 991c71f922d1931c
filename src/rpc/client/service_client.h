// The client of one service: keeps that service's server list up to date
// from a Discovery, picks a server at random for each call, keeps one
// connection per server and retries a failed call on the same server.
//
//   auto client = ServiceClient::create("userservices", discovery, {});
//   Error e = client->call(CallContext::background(), "UpdateUserInfo",
//                          Payload::of(request), Payload());   // one-way
//   client->close();
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rpc/client/client_options.h"
#include "rpc/client/discovery.h"
#include "rpc/client/plugin.h"
#include "rpc/client/server_connection.h"
#include "rpc/codec/payload.h"

namespace rpc::client {

class ServiceClient {
 public:
  // Never fails and opens no connection. The discovery is shared, never
  // closed by the client.
  static std::shared_ptr<ServiceClient> create(std::string serviceName,
                                               std::shared_ptr<Discovery> discovery,
                                               ClientOptions options);
  ~ServiceClient();
  ServiceClient(const ServiceClient&) = delete;
  ServiceClient& operator=(const ServiceClient&) = delete;

  void addPlugin(std::shared_ptr<ClientPlugin> plugin) { plugins_->add(std::move(plugin)); }
  // Drops every entry that is this very object.
  void removePlugin(const ClientPlugin* plugin) { plugins_->remove(plugin); }

  // A nil `reply` makes a one-way call. The service name is the service path.
  Error call(const CallContext& context, std::string_view method, const Payload& args,
             const Payload& reply);

  // Whether start() may dial a server that has no live connection yet.
  enum class Dialing { Allowed, Never };

  // Starts a call on a server picked as call() picks it and returns at once
  // (see ServerConnection::start): `done` runs once with the outcome unless
  // an error is returned here. A server not yet connected is dialed first,
  // on this thread; with Dialing::Never it is not, and the call fails with
  // kNotConnectedText instead (so that an event-loop thread, which must
  // never wait for a dial, can start calls). No retry: a caller that wants
  // one calls call().
  Error start(const CallContext& context, std::string_view method, const Payload& args,
              const Payload& reply, ServerConnection::Done done,
              Dialing dialing = Dialing::Allowed);

  // Closes every cached connection; the texts of failed closes are joined.
  Error close();

  const std::string& serviceName() const { return serviceName_; }
  // Addresses that selection picks from, in address order.
  std::vector<std::string> selectable() const;

 private:
  struct Dial;

  ServiceClient(std::string serviceName, std::shared_ptr<Discovery> discovery,
                ClientOptions options);

  void setServersLocked(const ServerList& list) const;
  // Applies the newest list of the feed, if one came; under mutex_. The
  // client has no thread of its own: each selection looks.
  void refreshLocked() const;
  base::Result<std::string> selectServer();
  base::Result<std::shared_ptr<ServerConnection>> getConnection(const std::string& address);
  // The live cached connection to `address`, never a new one.
  base::Result<std::shared_ptr<ServerConnection>> cachedConnection(const std::string& address);
  void dropConnection(const std::string& address, const std::shared_ptr<ServerConnection>& conn);

  const std::string serviceName_;
  const std::shared_ptr<Discovery> discovery_;
  const ClientOptions options_;
  const std::shared_ptr<PluginList> plugins_ = std::make_shared<PluginList>();

  mutable std::mutex mutex_;
  mutable std::vector<std::string> selector_;
  std::map<std::string, std::shared_ptr<ServerConnection>> cache_;
  std::map<std::string, std::shared_ptr<Dial>> dials_;
  bool closed_ = false;

  std::shared_ptr<ChangeFeed> feed_;
};

}  // namespace rpc::client
