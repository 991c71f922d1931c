// HTTP routes of the registry's API subset (KV, sessions, agent services and
// checks, status), answering as a single-node agent that leads itself.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "agent.h"
#include "blocking_query.h"
#include "http_util.h"
#include "reply.h"
#include "store.h"

namespace devreg {

struct RouteContext {
  const Request& req;
  std::string path;  // percent-decoded
  std::string rest;  // what follows a subtree route's prefix (the key, the ID)
  Query query;
  bool pretty = false;
};

using Respond = std::function<void(Reply)>;
// Drops a read that is still waiting (the client went away). May be empty.
using Cancel = std::function<void()>;

class Router {
 public:
  static constexpr const char* kDatacenter = "dc1";
  static constexpr uint64_t kMaxValueSize = 512 * 1024;

  // checksChanged runs after every change to the agent's services, so that
  // the probes can follow.
  Router(Store& store, Agent& agent, std::function<void()> checksChanged = {});

  // Answers through respond, at once or (blocking reads) later.
  Cancel handle(const Request& req, Respond respond);

 private:
  struct ReadOptions {
    uint64_t index = 0;
    TimePoint deadline;
  };

  Cancel kvGet(const RouteContext& ctx, Respond respond);
  Reply kvPut(const RouteContext& ctx);
  Reply kvDelete(const RouteContext& ctx);
  Reply sessionCreate(const RouteContext& ctx);
  Reply sessionDestroy(const RouteContext& ctx);
  Reply sessionRenew(const RouteContext& ctx);
  Cancel sessionRead(const RouteContext& ctx, Respond respond, bool list);
  Reply agentRegister(const RouteContext& ctx);
  Reply agentDeregister(const RouteContext& ctx);

  Outcome<ReadOptions> readOptions(const RouteContext& ctx);
  Cancel runRead(WatchScope scope, const ReadOptions& opts, bool untilPresent,
                 std::function<ReadResult()> evaluate, Respond respond);
  TimePoint deadlineFor(int64_t waitNs);

  Store& store_;
  Agent& agent_;
  std::function<void()> checksChanged_;
  std::mutex rngMu_;
  std::mt19937_64 rng_;
};

// Shared by the route files.
namespace route_util {

std::string dumpJson(const nlohmann::ordered_json& j, bool pretty);
Reply jsonReply(const nlohmann::ordered_json& j, bool pretty);
void setReadMeta(Reply& reply, uint64_t index);
// The 400 that the open-source agent gives for a namespace or partition.
std::optional<ApiError> enterpriseOnly(const RouteContext& ctx);
// 500 "No path to datacenter" for any datacenter but ours.
std::optional<ApiError> foreignDatacenter(const RouteContext& ctx);
Reply errorReply(const ApiError& e);
// Go's strconv.ParseUint(s, 10, 64) with its error text.
Outcome<uint64_t> parseUint(const std::string& s);

}  // namespace route_util

}  // namespace devreg
