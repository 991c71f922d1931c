/*
 * Turns each HTTP request into a reply. The path is decoded, redirected if it is not in clean
 * form, matched against a fixed table and checked for its method, and then a handler is called.
 * Most handlers return their reply at once; reads that can block first parse their options, then
 * pass an evaluator to a blocking query, which may answer later and can be cancelled. Replies go
 * through one wrapper that adds the common headers. The helpers in route_util are shared with the
 * handlers, and the random generator behind the deadlines has its own mutex.
 */
#include "router.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "go_duration.h"

namespace devreg {

using nlohmann::ordered_json;
using namespace route_util;

namespace {

// Both are in nanoseconds. The LL suffix keeps the product in 64 bits; 300 * 1'000'000'000 would
// overflow a 32-bit int.
constexpr int64_t kDefaultWaitNs = 5 * 60 * 1'000'000'000LL;
constexpr int64_t kMaxWaitNs = 10 * 60 * 1'000'000'000LL;

enum class RouteId {
  Kv,
  SessionCreate,
  SessionDestroy,
  SessionRenew,
  SessionInfo,
  SessionList,
  SessionNode,
  AgentRegister,
  AgentDeregister,
  AgentServices,
  AgentChecks,
  StatusLeader,
  StatusPeers,
};

// methods is a comma-separated list without spaces; it is both searched by methodAllowed and
// copied into the Allow header.
struct Route {
  std::string_view pattern;  // ending in '/' matches the whole subtree
  std::string_view methods;
  RouteId id;
};

// The first match wins. Keep the array size equal to the number of entries: a surplus element
// would have an empty pattern, on which back() in handle is undefined. A method added to the KV
// row also needs a branch in handle, which sends whatever is neither GET nor PUT to kvDelete.
constexpr std::array<Route, 13> kRoutes{{
    {"/v1/kv/", "GET,PUT,DELETE", RouteId::Kv},
    {"/v1/session/create", "PUT", RouteId::SessionCreate},
    {"/v1/session/destroy/", "PUT", RouteId::SessionDestroy},
    {"/v1/session/renew/", "PUT", RouteId::SessionRenew},
    {"/v1/session/info/", "GET", RouteId::SessionInfo},
    {"/v1/session/list", "GET", RouteId::SessionList},
    {"/v1/session/node/", "GET", RouteId::SessionNode},
    {"/v1/agent/service/register", "PUT", RouteId::AgentRegister},
    {"/v1/agent/service/deregister/", "PUT", RouteId::AgentDeregister},
    {"/v1/agent/services", "GET", RouteId::AgentServices},
    {"/v1/agent/checks", "GET", RouteId::AgentChecks},
    {"/v1/status/leader", "GET", RouteId::StatusLeader},
    {"/v1/status/peers", "GET", RouteId::StatusPeers},
}};

// path.Clean, keeping a trailing slash: what Go's mux redirects to.
std::string cleanPath(const std::string& p) {
  // Splits on '/', drops empty and "." segments and lets ".." remove the one before it, or nothing
  // at the root. "/v1//kv/./a/../b/" becomes "/v1/kv/b/".
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string seg = p.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(std::move(seg));
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& s : parts) out += "/" + s;
  if (out.empty()) return "/";
  // The trailing slash matters for routing, because subtree patterns end in one: "/v1/kv/" must
  // not be cleaned to "/v1/kv".
  if (p.size() > 1 && p.back() == '/') out += '/';
  return out;
}

Reply redirect(const std::string& location, const std::string& method) {
  Reply r = Reply::empty(301);
  r.set("Location", location);
  if (method == "GET" || method == "HEAD") {
    r.set("Content-Type", "text/html; charset=utf-8");
    r.body = "<a href=\"" + location + "\">Moved Permanently</a>.\n\n";
  }
  return r;
}

bool methodAllowed(std::string_view methods, std::string_view m) {
  while (!methods.empty()) {
    const size_t comma = methods.find(',');
    if (methods.substr(0, comma) == m) return true;
    // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (comma == std::string_view::npos) break;
    methods.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

namespace route_util {

std::string dumpJson(const ordered_json& j, bool pretty) {
  // The replace handler swaps invalid UTF-8 for U+FFFD instead of throwing; keys come from
  // percent-decoded paths and can hold arbitrary bytes.
  std::string out = j.dump(pretty ? 4 : -1, ' ', false, ordered_json::error_handler_t::replace);
  if (pretty) out += '\n';
  return out;
}

Reply jsonReply(const ordered_json& j, bool pretty) {
  return Reply::json(dumpJson(j, pretty));
}

void setReadMeta(Reply& reply, uint64_t index) {
  // An index of 0 is raised to 1, because a client sending 0 back would get a non-blocking read
  // from readOptions and could poll in a tight loop.
  reply.set("X-Consul-Index", std::to_string(std::max<uint64_t>(index, 1)));
  reply.set("X-Consul-Knownleader", "true");
  reply.set("X-Consul-Lastcontact", "0");
  reply.set("X-Consul-Query-Backend", "blocking-query");
}

// Tests query before header and namespace before partition, and reports the first hit. A parameter
// or header with an empty value passes.
std::optional<ApiError> enterpriseOnly(const RouteContext& ctx) {
  const std::string ns = "Namespaces are a Consul Enterprise feature";
  const std::string part = "Partitions are a Consul Enterprise feature";
  if (!ctx.query.get("ns").empty()) {
    return ApiError{400, "Invalid query parameter: \"ns\" - " + ns};
  }
  if (!ctx.req.header("X-Consul-Namespace").empty()) {
    return ApiError{400, "Invalid header: \"X-Consul-Namespace\" - " + ns};
  }
  if (!ctx.query.get("partition").empty()) {
    return ApiError{400, "Invalid query parameter: \"partition\" - " + part};
  }
  if (!ctx.req.header("X-Consul-Partition").empty()) {
    return ApiError{400, "Invalid header: \"X-Consul-Partition\" - " + part};
  }
  return std::nullopt;
}

std::optional<ApiError> foreignDatacenter(const RouteContext& ctx) {
  const std::string dc = ctx.query.get("dc");
  if (!dc.empty() && dc != Router::kDatacenter) return ApiError{500, "No path to datacenter"};
  return std::nullopt;
}

Reply errorReply(const ApiError& e) {
  return Reply::text(e.status, e.text);
}

Outcome<uint64_t> parseUint(const std::string& s) {
  auto fail = [&](const char* why) {
    return ApiError{500, "strconv.ParseUint: parsing \"" + s + "\": " + why};
  };
  if (s.empty()) return fail("invalid syntax");
  uint64_t v = 0;
  // All characters are checked before any arithmetic, so text that is both too long and malformed
  // is reported as a syntax error, not as out of range.
  for (char c : s) {
    if (c < '0' || c > '9') return fail("invalid syntax");
  }
  for (char c : s) {
    const auto d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. The maximum is 18446744073709551615: with v =
    // 1844674407370955161 a last digit of 5 still passes, while 6 lowers the limit to
    // 1844674407370955160 and fails.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return fail("value out of range");
    v = v * 10 + d;
  }
  return v;
}

}  // namespace route_util

Router::Router(Store& store, Agent& agent, std::function<void()> checksChanged)
    : store_(store),
      agent_(agent),
      checksChanged_(std::move(checksChanged)),
      rng_(std::random_device{}()) {}

// A missing, zero or negative wait becomes five minutes, and a longer one is cut to ten. Up to a
// sixteenth is then added at random, so a ten-minute wait can last almost 37.5 seconds more.
TimePoint Router::deadlineFor(int64_t waitNs) {
  if (waitNs <= 0) waitNs = kDefaultWaitNs;
  waitNs = std::min(waitNs, kMaxWaitNs);
  uint64_t jitter = 0;
  // Below 16 ns, waitNs / 16 is 0 and the modulo would divide by zero.
  if (waitNs >= 16) {
    std::lock_guard lock(rngMu_);
    jitter = rng_() % static_cast<uint64_t>(waitNs / 16);
  }
  return store_.clock().now() + Nanos(waitNs + static_cast<int64_t>(jitter));
}

Outcome<Router::ReadOptions> Router::readOptions(const RouteContext& ctx) {
  if (auto e = foreignDatacenter(ctx)) return *e;
  if (ctx.query.has("stale") && ctx.query.has("consistent")) {
    return ApiError{400, "Cannot specify ?stale with ?consistent, conflicting semantics."};
  }
  ReadOptions opts;
  int64_t waitNs = 0;
  if (const std::string wait = ctx.query.get("wait"); !wait.empty()) {
    auto d = parseGoDuration(wait);
    if (!d) return ApiError{400, "Invalid wait time"};
    waitNs = *d;
  }
  if (const std::string index = ctx.query.get("index"); !index.empty()) {
    auto v = parseUint(index);
    if (!v.ok()) return ApiError{400, "Invalid index"};
    opts.index = v.value();
  }
  // Only a non-zero index makes a read block, so only then is a deadline set. A malformed wait is
  // still refused without an index.
  if (opts.index > 0) opts.deadline = deadlineFor(waitNs);
  return opts;
}

Cancel Router::runRead(WatchScope scope, const ReadOptions& opts, bool untilPresent,
                       std::function<ReadResult()> evaluate, Respond respond) {
  BlockingRead read{std::move(scope), opts.index, opts.deadline, untilPresent, std::move(evaluate)};
  auto q = BlockingQuery::start(store_, std::move(read), std::move(respond));
  // With no query handed back there is nothing to cancel, so the caller gets an empty function and
  // must test it before calling.
  if (!q) return {};
  // Weak: the query holds the connection through its callback, and the
  // store's watch holds the query; a strong handle here would be a cycle.
  return [weak = std::weak_ptr<BlockingQuery>(q)] {
    if (auto q = weak.lock()) q->cancel();
  };
}

Cancel Router::handle(const Request& req, Respond respond) {
  // Holds its own copy of respond, since a blocking read may call it long after handle has
  // returned.
  auto finish = [respond](Reply r) {
    r.set("Vary", "Accept-Encoding");
    r.set("X-Consul-Default-Acl-Policy", "allow");
    respond(std::move(r));
  };
  const size_t qpos = req.target.find('?');
  const std::string rawPath = req.target.substr(0, qpos);
  const std::string rawQuery = qpos == std::string::npos ? "" : req.target.substr(qpos + 1);
  auto decoded = percentDecode(rawPath, false);
  if (!decoded || decoded->empty() || decoded->front() != '/') {
    finish(Reply::text(400, "400 Bad Request"));
    return {};
  }
  // ctx lives only for this call and refers to the caller's request, so a handler that answers
  // later must copy what it needs.
  RouteContext ctx{req, *decoded, "", Query::parse(rawQuery), false};
  ctx.pretty = ctx.query.has("pretty");
  const std::string suffix = rawQuery.empty() ? "" : "?" + rawQuery;

  if (const std::string clean = cleanPath(ctx.path); clean != ctx.path) {
    finish(redirect(clean + suffix, req.method));
    return {};
  }
  const Route* route = nullptr;
  for (const auto& r : kRoutes) {
    const bool subtree = r.pattern.back() == '/';
    if (subtree ? ctx.path.starts_with(r.pattern) : ctx.path == r.pattern) {
      route = &r;
      break;
    }
    // A subtree asked for without its slash is redirected, query included: "/v1/kv?keys" goes to
    // "/v1/kv/?keys".
    if (subtree && ctx.path + "/" == r.pattern) {
      finish(redirect(std::string(r.pattern) + suffix, req.method));
      return {};
    }
  }
  if (!route) {
    if (ctx.path == "/") {
      finish(Reply::text(200,
                         "Consul Agent: UI disabled. To enable, set ui_config.enabled=true in the "
                         "agent configuration and restart."));
    } else if (ctx.path.find("/v1/") != std::string::npos) {
      finish(Reply::text(404, "Invalid URL path: not a recognized HTTP API endpoint\n"));
    } else {
      finish(Reply::text(404,
                         "Invalid URL path: if attempting to use the HTTP API, ensure the path "
                         "starts with '/v1/'\n"));
    }
    return {};
  }
  const std::string allow = "OPTIONS," + std::string(route->methods);
  // Answered before the method check, because the table does not list OPTIONS.
  if (req.method == "OPTIONS") {
    finish(Reply::empty(200).set("Allow", allow));
    return {};
  }
  if (!methodAllowed(route->methods, req.method)) {
    finish(Reply::text(405, "method " + req.method + " not allowed").set("Allow", allow));
    return {};
  }
  // "/v1/kv/a/b" leaves "a/b"; an exact route leaves an empty string.
  ctx.rest = ctx.path.substr(route->pattern.size());

  switch (route->id) {
    case RouteId::Kv:
      if (req.method == "GET") return kvGet(ctx, finish);
      finish(req.method == "PUT" ? kvPut(ctx) : kvDelete(ctx));
      return {};
    case RouteId::SessionCreate:
      finish(sessionCreate(ctx));
      return {};
    case RouteId::SessionDestroy:
      finish(sessionDestroy(ctx));
      return {};
    case RouteId::SessionRenew:
      finish(sessionRenew(ctx));
      return {};
    case RouteId::SessionInfo:
      return sessionRead(ctx, finish, false);
    // Both routes ask sessionRead for a list; ctx.rest tells them apart, being empty for the exact
    // one.
    case RouteId::SessionList:
    case RouteId::SessionNode:
      return sessionRead(ctx, finish, true);
    case RouteId::AgentRegister:
      finish(agentRegister(ctx));
      return {};
    case RouteId::AgentDeregister:
      finish(agentDeregister(ctx));
      return {};
    case RouteId::AgentServices:
    case RouteId::AgentChecks:
      if (auto e = enterpriseOnly(ctx)) {
        finish(errorReply(*e));
      } else {
        finish(jsonReply(
            route->id == RouteId::AgentServices ? agent_.servicesJson() : agent_.checksJson(),
            ctx.pretty));
      }
      return {};
    case RouteId::StatusLeader:
      finish(jsonReply("127.0.0.1:8300", ctx.pretty));
      return {};
    case RouteId::StatusPeers:
      finish(jsonReply(ordered_json::array({"127.0.0.1:8300"}), ctx.pretty));
      return {};
  }
  return {};
}

}  // namespace devreg
