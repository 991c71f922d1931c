// One call to one method of one service, with the argument given as JSON and
// sent as MessagePack: the operator's command-line client and the
// end-to-end test share it.
//
//   rpccall::Call call{"notification", "SayHello", R"({"Name":"ops"})"};
//   std::string address, reply;
//   if (rpc::Error e = rpccall::pickServer("127.0.0.1:8500", call.service, address)) ...
//   if (rpc::Error e = rpccall::callAt(address, call, reply)) ...
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "registry/store/base_path.h"

namespace rpccall {

using registry::kRegistryBasePath;

struct Call {
  std::string service;
  std::string method;
  std::string argJson = "{}";
  bool oneway = false;     // no reply is waited for
  bool heartbeat = false;  // a heartbeat frame instead of a request
  std::chrono::milliseconds timeout{10000};
  std::string token;  // sent as "Bearer <token>" under "__AUTH" when not empty
};

// Addresses ("tcp@host:port") of the instances of `service` registered at
// the registry agent `registry` (host:port), inactive ones left out, in
// address order.
base::Error listServers(const std::string& registry, const std::string& service,
                        std::vector<std::string>& out);

// One of those servers, picked at random; "can not found any server" when
// there is none.
base::Error pickServer(const std::string& registry, const std::string& service, std::string& out);

// Makes `call` on the server at `address` ("tcp@host:port" or "host:port")
// over a connection of its own. On success `replyJson` holds the reply's
// payload as JSON text (empty for a one-way call or an empty payload). An
// error reply gives a service error with the server's text.
base::Error callAt(const std::string& address, const Call& call, std::string& replyJson);

}  // namespace rpccall
