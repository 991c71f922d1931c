// /v1/agent/service/register and /v1/agent/service/deregister/<id>.
#include "router.h"

namespace devreg {

using namespace route_util;

// Registers and removes services on the agent, answering an empty 200 or the first failure met.
// Both handlers let enterpriseOnly refuse before anything changes. Registration turns check
// replacement on when replace-existing-checks is present with an empty value or "true". The
// checksChanged_ hook, when set, runs only after the agent was updated.
Reply Router::agentRegister(const RouteContext& ctx) {
  if (auto e = enterpriseOnly(ctx)) return errorReply(*e);
  auto def = parseServiceRegistration(ctx.req.body);
  if (!def.ok()) return errorReply(def.error());
  const std::string replace = ctx.query.get("replace-existing-checks");
  agent_.registerService(def.value(), ctx.query.has("replace-existing-checks") &&
                                          (replace.empty() || replace == "true"));
  if (checksChanged_) checksChanged_();
  return Reply::empty(200);
}

Reply Router::agentDeregister(const RouteContext& ctx) {
  if (auto e = enterpriseOnly(ctx)) return errorReply(*e);
  if (!agent_.deregisterService(ctx.rest)) {
    return errorReply({404, "Unknown service ID \"" + ctx.rest +
                                "\". Ensure that the service ID is passed, not the service name."});
  }
  if (checksChanged_) checksChanged_();
  return Reply::empty(200);
}

}  // namespace devreg
