// Server plug-ins: objects that watch registrations, connections and calls.
//
// Override only the hooks you need; the defaults accept everything. Hooks run
// on the threads named below and must guard their own state.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/record.h"
#include "rpc/server/call_context.h"

namespace rpc {

class Service;

class ServerPlugin {
 public:
  virtual ~ServerPlugin() = default;

  // After `name` entered the service table (registering thread). Errors of
  // all plug-ins are gathered into the result of RegisterService.
  virtual Error serviceRegistered(std::string_view name, const Service& receiver,
                                  std::string_view metadata) {
    (void)name, (void)receiver, (void)metadata;
    return {};
  }

  // Once per registered name when serving has ended (serving thread).
  // Errors are ignored.
  virtual Error serviceUnregistered(std::string_view name) {
    (void)name;
    return {};
  }

  // For each accepted binary-protocol connection, before it is served
  // (I/O thread). Returning false closes it; later plug-ins are not asked.
  virtual bool connectionAccepted(const ConnectionInfo& connection) {
    (void)connection;
    return true;
  }

  // After the argument was decoded, before the method runs (worker thread).
  // The hook may change the argument in place or point it at another record
  // of the same type that outlives the call. An error fails the call.
  virtual Error callStarting(CallContext& ctx, std::string_view service, std::string_view method,
                             RecordRef& argument) {
    (void)ctx, (void)service, (void)method, (void)argument;
    return {};
  }
};

}  // namespace rpc
