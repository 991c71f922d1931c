// /v1/session/*: create, destroy, renew, info, list, node.
#include "go_duration.h"
#include "json_fields.h"
#include "router.h"

namespace devreg {

using nlohmann::ordered_json;
using namespace route_util;
namespace jf = json_fields;

namespace {

// ordered_json keeps insertion order, so the order of these assignments is the order of members in
// the reply. Lock delay is written as a number of nanoseconds, while TTL is the creator's own
// text.
ordered_json sessionJson(const Session& s) {
  ordered_json j;
  j["ID"] = s.id;
  j["Name"] = s.name;
  j["Node"] = s.node;
  j["LockDelay"] = s.lockDelayNs;
  j["Behavior"] = s.behavior == SessionBehavior::Delete ? "delete" : "release";
  j["TTL"] = s.ttl;
  j["NodeChecks"] = s.nodeChecks ? ordered_json(*s.nodeChecks) : ordered_json(nullptr);
  if (s.serviceChecks) {
    // Starting from an explicit array keeps an empty list as [] in the reply; null is reserved for
    // a list that was never given.
    j["ServiceChecks"] = ordered_json::array();
    for (const auto& sc : *s.serviceChecks) {
      j["ServiceChecks"].push_back({{"ID", sc.id}, {"Namespace", sc.ns}});
    }
  } else {
    j["ServiceChecks"] = nullptr;
  }
  if (!s.checks.empty()) j["Checks"] = s.checks;
  j["CreateIndex"] = s.createIndex;
  j["ModifyIndex"] = s.modifyIndex;
  return j;
}

// A blank body is a valid request and yields the defaults of SessionRequest, including the 15 s
// lock delay. Unlike service registration, members it does not know are ignored. Only JSON types
// are checked here; the meaning of behavior, TTL, node and checks is validated by
// Store::createSession.
Outcome<SessionRequest> parseSessionRequest(const std::string& body) {
  SessionRequest req;
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return req;
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return jf::decodeError(e.what());
  }
  if (!j.is_object()) return jf::typeError("", "structs.Session", j);
  for (auto [field, target] : {std::pair{"Name", &req.name}, std::pair{"Node", &req.node},
                               std::pair{"Behavior", &req.behavior}, std::pair{"TTL", &req.ttl}}) {
    auto v = jf::getString(j, field);
    if (!v.ok()) return v.error();
    *target = v.value();
  }
  // The guard keeps the default delay when the member is absent. A decoded 15 is scaled to
  // 15,000,000,000 ns, whereas 15,000,000,000 is already in nanoseconds and stays; the switch is
  // at 1000.
  if (jf::find(j, "LockDelay")) {
    auto d = jf::getDuration(j, "LockDelay");
    if (!d.ok()) return d.error();
    // Small numbers are seconds: "15" and 15 both mean 15 s.
    req.lockDelayNs = d.value() < 1000 ? d.value() * kSecond : d.value();
  }
  auto nodeChecks = jf::getStrings(j, "NodeChecks");
  if (!nodeChecks.ok()) return nodeChecks.error();
  req.nodeChecks = nodeChecks.value();
  auto checks = jf::getStrings(j, "Checks");
  if (!checks.ok()) return checks.error();
  req.checks = checks.value();
  if (const auto* sc = jf::find(j, "ServiceChecks")) {
    if (!sc->is_array()) return jf::typeError("ServiceChecks", "[]structs.ServiceCheck", *sc);
    // Engaging the optional before the loop lets an empty array remain distinct from an absent
    // member.
    req.serviceChecks.emplace();
    for (const auto& item : *sc) {
      auto id = jf::getString(item, "ID");
      auto ns = jf::getString(item, "Namespace");
      if (!id.ok()) return id.error();
      if (!ns.ok()) return ns.error();
      req.serviceChecks->push_back({id.value(), ns.value()});
    }
  }
  return req;
}

}  // namespace

Reply Router::sessionCreate(const RouteContext& ctx) {
  if (auto e = foreignDatacenter(ctx)) return errorReply(*e);
  if (auto e = enterpriseOnly(ctx)) return errorReply(*e);
  auto req = parseSessionRequest(ctx.req.body);
  if (!req.ok()) return errorReply(req.error());
  auto id = store_.createSession(req.value());
  if (!id.ok()) return errorReply(id.error());
  return jsonReply(ordered_json{{"ID", id.value()}}, ctx.pretty);
}

// Answers true whether or not the session existed, because destroySession does nothing for an
// unknown ID and reports nothing back.
Reply Router::sessionDestroy(const RouteContext& ctx) {
  if (auto e = foreignDatacenter(ctx)) return errorReply(*e);
  if (auto e = enterpriseOnly(ctx)) return errorReply(*e);
  if (ctx.rest.empty()) return errorReply({400, "Missing session"});
  store_.destroySession(ctx.rest);
  return Reply::json("true");
}

// The renewed session comes back as an array of one element, the same shape as the read endpoints
// use.
Reply Router::sessionRenew(const RouteContext& ctx) {
  if (auto e = foreignDatacenter(ctx)) return errorReply(*e);
  if (auto e = enterpriseOnly(ctx)) return errorReply(*e);
  if (ctx.rest.empty()) return errorReply({400, "Missing session"});
  auto s = store_.renewSession(ctx.rest);
  if (!s) return errorReply({404, "Session id '" + ctx.rest + "' not found"});
  return jsonReply(ordered_json::array({sessionJson(*s)}), ctx.pretty);
}

// Serves info, list and node reads. Errors are answered at once through respond; otherwise runRead
// takes over respond. An unknown session is not an error: the reply is an empty array.
Cancel Router::sessionRead(const RouteContext& ctx, Respond respond, bool list) {
  auto opts = readOptions(ctx);
  if (!opts.ok()) {
    respond(errorReply(opts.error()));
    return {};
  }
  const bool byNode = ctx.path.starts_with("/v1/session/node/");
  if (!list && ctx.rest.empty()) {
    respond(errorReply({400, "Missing session"}));
    return {};
  }
  if (byNode && ctx.rest.empty()) {
    respond(errorReply({400, "Missing node name"}));
    return {};
  }
  if (auto e = enterpriseOnly(ctx)) {
    respond(errorReply(*e));
    return {};
  }
  // Copies are taken because the closure may be run after this call has returned, when ctx may be
  // gone.
  const std::string id = ctx.rest;
  const bool pretty = ctx.pretty;
  auto evaluate = [this, id, list, byNode, pretty] {
    SessionRead read = list ? store_.listSessions() : store_.sessionInfo(id);
    ordered_json out = ordered_json::array();
    for (const auto& s : read.sessions) {
      // For a node read, id holds the node name and filters the full listing. The index still
      // covers the whole session table, so a change on another node advances it too.
      if (!byNode || s.node == id) out.push_back(sessionJson(s));
    }
    ReadResult r{jsonReply(out, pretty), read.index, true};
    setReadMeta(r.reply, read.index);
    return r;
  };
  // Session watches ignore the prefix, so any session being created or ended wakes this read.
  return runRead(WatchScope{WatchTopic::Sessions, ""}, opts.value(), false, std::move(evaluate),
                 std::move(respond));
}

}  // namespace devreg
