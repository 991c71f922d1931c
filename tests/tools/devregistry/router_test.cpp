/*
 * Exercises the HTTP API without a network by handing requests straight to the router and
 * comparing status, headers and body text. The router works on a real store and agent, which the
 * fixture links to each other so that sessions can depend on checks. A reply normally arrives
 * while the call is still running; a blocking read is answered later, by a write or by a store
 * tick after the manual clock has moved. Many bodies are compared as exact strings, so member
 * order and trailing newlines matter.
 */
#include "router.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "manual_clock.h"

namespace devreg {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class RouterTest : public ::testing::Test {
 protected:
  // The two hooks run in opposite directions: the store asks the agent for a check's status, and
  // the agent tells the store when a check is lost so that sessions bound to it end.
  RouterTest() {
    store.setCheckLookup([this](const std::string& id) { return agent.checkStatus(id); });
    agent.setCheckLost([this](const std::string& id) { store.invalidateSessionsOnCheck(id); });
  }

  // The reply if the route answered at once; a blocking read leaves it to
  // `late` and keeps its cancel in `pending`.
  std::optional<Reply> call(const std::string& method, const std::string& target,
                            const std::string& body = "", HeaderList headers = {}) {
    Request req{method, target, std::move(headers), body, body.size()};
    // Per call, so that a parked read answered during a later call still
    // lands in `late`.
    auto state = std::make_shared<std::pair<bool, std::optional<Reply>>>(true, std::nullopt);
    // Each call overwrites the previous cancel. The blocking test relies on this not cancelling
    // the earlier read, since it issues a PUT and still expects the parked reply.
    pending = router.handle(req, [this, state](Reply r) {
      if (state->first) {
        state->second = std::move(r);
      } else {
        late.push_back(std::move(r));
      }
    });
    // From here on the callback files its reply in late. The shared state outlives this call
    // because the callback holds a reference to it.
    state->first = false;
    return std::move(state->second);
  }

  // For requests that have to be answered at once. If one parks, the failure is recorded and a
  // blank Reply is returned, so the test goes on without dereferencing an empty optional.
  Reply must(const std::string& method, const std::string& target, const std::string& body = "") {
    auto r = call(method, target, body);
    EXPECT_TRUE(r.has_value()) << method << " " << target;
    return r ? *r : Reply{};
  }

  testing::ManualClock clock;
  Store store{clock};
  Agent agent{clock, store.nodeName(), "dc1"};
  Router router{store, agent};
  Cancel pending;
  std::vector<Reply> late;
};

TEST_F(RouterTest, ReadsCarryIndexAndLeaderHeadersEvenWhenMissing) {
  Reply miss = must("GET", "/v1/kv/nothing");
  EXPECT_EQ(miss.status, 404);
  EXPECT_EQ(miss.body, "");
  EXPECT_FALSE(miss.header("Content-Type"));
  // No key has been written yet, and the read reports 1, not 0.
  EXPECT_EQ(miss.header("X-Consul-Index"), "1");
  EXPECT_EQ(miss.header("X-Consul-KnownLeader"), "true");
  EXPECT_EQ(miss.header("X-Consul-LastContact"), "0");

  // The escaped slash is decoded, so the key is read back below as a/b. The flags value is above
  // 2^53, so passing it through a double would alter it.
  EXPECT_EQ(must("PUT", "/v1/kv/a%2Fb?flags=3304740253564472344", "").body, "true");
  Reply hit = must("GET", "/v1/kv/a/b");
  EXPECT_EQ(hit.status, 200);
  EXPECT_EQ(hit.header("Content-Type"), "application/json");
  const std::string idx = std::to_string(store.index());
  EXPECT_EQ(hit.header("X-Consul-Index"), idx);
  // Member order, exact 64-bit flags and a null Value for an empty body.
  EXPECT_EQ(hit.body,
            "[{\"LockIndex\":0,\"Key\":\"a/b\",\"Flags\":3304740253564472344,"
            "\"Value\":null,\"CreateIndex\":" +
                idx + ",\"ModifyIndex\":" + idx + "}]");

  // Writes carry no read headers.
  Reply write = must("PUT", "/v1/kv/a/b", "hello world");
  EXPECT_FALSE(write.header("X-Consul-Index"));
  // With raw the stored bytes come back as they are; without it the value is base64 inside JSON,
  // as the last check shows.
  Reply raw = must("GET", "/v1/kv/a/b?raw");
  EXPECT_EQ(raw.body, "hello world");
  EXPECT_EQ(raw.header("Content-Type"), "text/plain");
  EXPECT_EQ(json::parse(must("GET", "/v1/kv/a/b").body)[0]["Value"], "aGVsbG8gd29ybGQ=");
}

TEST_F(RouterTest, ListingsAndKeySeparator) {
  for (const char* k : {"web/foo", "web/bar", "web/subdir/x", "web/subdir/y", "webx"}) {
    must("PUT", std::string("/v1/kv/") + k, "v");
  }
  // Keys are cut after the first separator that follows the prefix, so web/subdir/x and
  // web/subdir/y merge into one web/subdir/. The result is sorted, not in order of writing.
  EXPECT_EQ(must("GET", "/v1/kv/web/?keys&separator=/").body,
            R"(["web/bar","web/foo","web/subdir/"])");
  // The presence of recurse counts, not its value, so false still lists. The prefix web has no
  // slash and also matches webx, which makes five.
  EXPECT_EQ(json::parse(must("GET", "/v1/kv/web?recurse=false").body).size(), 5u);
  EXPECT_EQ(must("GET", "/v1/kv/nope/?keys").status, 404);
  EXPECT_EQ(must("GET", "/v1/kv/nope/?recurse").status, 404);

  EXPECT_EQ(must("DELETE", "/v1/kv/web/?recurse").body, "true");
  // webx survives because the deleted prefix ended in a slash.
  EXPECT_EQ(must("GET", "/v1/kv/?keys").body, R"(["webx"])");
  must("DELETE", "/v1/kv/webx");
  // With no keys left, listing the root prefix gives 200 and an empty array, unlike the 404 for
  // nope/ above.
  Reply empty = must("GET", "/v1/kv/?keys");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]");
}

TEST_F(RouterTest, ErrorsAnswerAsTheAgentDoes) {
  must("PUT", "/v1/kv/held", "v");
  // Conflict messages list the parameters by name, not in request order: cas=0&acquire=abc is
  // reported as acquire=abc&cas=0, and a bare recurse gains an equals sign. A null body means that
  // just the status is compared.
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"PUT", "/v1/kv/k?cas=0&acquire=abc", 400, "Conflicting flags: acquire=abc&cas=0\n"},
      {"DELETE", "/v1/kv/k?recurse&cas=1", 400, "Conflicting flags: cas=1&recurse=\n"},
      {"GET", "/v1/kv/", 400, "Missing key name"},
      {"PUT", "/v1/kv/", 400, "Missing key name"},
      {"GET", "/v1/kv/k?index=abc", 400, "Invalid index"},
      {"GET", "/v1/kv/k?index=1&wait=15", 400, "Invalid wait time"},
      {"GET", "/v1/kv/k?stale&consistent", 400,
       "Cannot specify ?stale with ?consistent, conflicting semantics."},
      {"PUT", "/v1/kv/k?flags=x", 500, "strconv.ParseUint: parsing \"x\": invalid syntax"},
      {"PUT", "/v1/kv/k?cas=", 500, "strconv.ParseUint: parsing \"\": invalid syntax"},
      {"PUT", "/v1/kv/k?acquire=", 500, "missing session"},
      {"PUT", "/v1/kv/k?acquire=nosuch", 500, "invalid session \"nosuch\""},
      {"GET", "/v1/kv/k?ns=team", 400,
       "Invalid query parameter: \"ns\" - Namespaces are a Consul Enterprise feature"},
      {"GET", "/v1/kv/k?dc=dc2", 500, "No path to datacenter"},
      {"PUT", "/v1/session/renew/abc", 404, "Session id 'abc' not found"},
      {"PUT", "/v1/session/renew/", 400, "Missing session"},
      {"PUT", "/v1/session/create", 500, nullptr},
      {"PUT", "/v1/agent/service/deregister/web", 404,
       "Unknown service ID \"web\". Ensure that the service ID is passed, not the service name."},
      {"GET", "/v1/kv/k?ns=", 404, ""},  // an empty namespace is the default one
      {"GET", "/v1/nope", 404, "Invalid URL path: not a recognized HTTP API endpoint\n"},
  };
  for (const auto& c : cases) {
    // The create route needs a body to reach its error: 5s is below the shortest session TTL
    // allowed. The other rows send none.
    const std::string body = std::string(c.target) == "/v1/session/create" ? R"({"TTL":"5s"})" : "";
    Reply r = must(c.method, c.target, body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    }
  }
}

TEST_F(RouterTest, MethodsPathsAndEnterpriseHeaders) {
  Reply wrong = must("GET", "/v1/session/create");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.body, "method GET not allowed");
  EXPECT_EQ(wrong.header("Allow"), "OPTIONS,PUT");
  Reply options = must("OPTIONS", "/v1/kv/x");
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.header("Allow"), "OPTIONS,GET,PUT,DELETE");

  // The redirect to the path with a trailing slash must keep the query, or the client would lose
  // its recurse.
  Reply bare = must("GET", "/v1/kv?recurse");
  EXPECT_EQ(bare.status, 301);
  EXPECT_EQ(bare.header("Location"), "/v1/kv/?recurse");
  EXPECT_EQ(must("GET", "/v1/kv/a//b").header("Location"), "/v1/kv/a/b");

  // Uses call because must has no way to pass headers.
  auto r = call("GET", "/v1/agent/services", "", {{"X-Consul-Partition", "p1"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body,
            "Invalid header: \"X-Consul-Partition\" - Partitions are a Consul Enterprise feature");
  // An arbitrary token is accepted, and the reply states the allow policy.
  auto token = call("PUT", "/v1/kv/t", "v", {{"X-Consul-Token", "anything"}});
  ASSERT_TRUE(token);
  EXPECT_EQ(token->body, "true");
  EXPECT_EQ(token->header("X-Consul-Default-ACL-Policy"), "allow");

  EXPECT_EQ(must("GET", "/v1/status/leader").body, "\"127.0.0.1:8300\"");
}

TEST_F(RouterTest, BlockingGetWakesOnPutAndTimesOut) {
  must("PUT", "/v1/kv/k", "v1");
  const std::string idx = *must("GET", "/v1/kv/k").header("X-Consul-Index");
  // The index equals the current one, so there is nothing newer to report and the read parks; no
  // immediate reply is the expected result.
  EXPECT_FALSE(call("GET", "/v1/kv/k?index=" + idx + "&wait=15000ms"));
  // Writing the same value and flags leaves the index alone, so the reader must stay parked.
  must("PUT", "/v1/kv/k", "v1");  // no-op
  EXPECT_TRUE(late.empty());
  must("PUT", "/v1/kv/k", "v2");
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].header("X-Consul-Index"), std::to_string(store.index()));

  // Timeout: current data, same index, no sooner than the wait.
  const std::string now = std::to_string(store.index());
  // Parks again, this time with nothing to wake it but the clock. Moving the clock does not answer
  // anything by itself; tick() does.
  EXPECT_FALSE(call("GET", "/v1/kv/k?index=" + now + "&wait=2s"));
  clock.advance(1999ms);
  store.tick();
  // Still just the reply from the first half: 1999 ms is 1 ms short of the wait.
  EXPECT_EQ(late.size(), 1u);
  clock.advance(126ms);  // past 2 s plus the largest jitter (2 s / 16)
  store.tick();
  // 1999 + 126 = 2125 ms, which is the 2000 ms wait plus the full 125 ms of jitter.
  ASSERT_EQ(late.size(), 2u);
  EXPECT_EQ(late[1].status, 200);
  EXPECT_EQ(late[1].header("X-Consul-Index"), now);
}

TEST_F(RouterTest, SessionLifecycleOverHttp) {
  // The body ends in a newline, which the decoder has to tolerate.
  Reply created = must("PUT", "/v1/session/create",
                       R"({"Behavior":"delete","LockDelay":"1ms","TTL":"10s"})"
                       "\n");
  ASSERT_EQ(created.status, 200);
  const std::string id = json::parse(created.body)["ID"];
  // A UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(id.size(), 36u);

  Reply renewed = must("PUT", "/v1/session/renew/" + id);
  ASSERT_EQ(renewed.status, 200);
  // Renewal answers with an array holding the session. TTL comes back as the text that was sent,
  // LockDelay as a number of nanoseconds, so 1ms reads 1000000.
  const json s = json::parse(renewed.body).at(0);
  EXPECT_EQ(s["TTL"], "10s");
  EXPECT_EQ(s["LockDelay"], 1'000'000);
  EXPECT_EQ(s["Behavior"], "delete");
  EXPECT_EQ(s["NodeChecks"], json::array({"serfHealth"}));

  // Lower-case member names and a bare number of seconds as python clients send.
  Reply lower = must("PUT", "/v1/session/create", R"({"name":"n","lockdelay":15,"ttl":"20s"})");
  const std::string id2 = json::parse(lower.body)["ID"];
  const json s2 = json::parse(must("GET", "/v1/session/info/" + id2).body).at(0);
  EXPECT_EQ(s2["Name"], "n");
  // The bare 15 was taken as seconds: 15 * 10^9 ns.
  EXPECT_EQ(s2["LockDelay"], 15'000'000'000);

  EXPECT_EQ(must("GET", "/v1/session/info/unknown").body, "[]");
  EXPECT_EQ(json::parse(must("GET", "/v1/session/list").body).size(), 2u);
  EXPECT_EQ(must("PUT", "/v1/session/destroy/" + id).body, "true");
  // Destroying a session that is already gone still answers true, while renewing it is a 404.
  EXPECT_EQ(must("PUT", "/v1/session/destroy/" + id).body, "true");
  EXPECT_EQ(must("PUT", "/v1/session/renew/" + id).status, 404);
  // An unparsable LockDelay is refused with 400, whereas the TTL out of range in the error table
  // gives 500.
  EXPECT_EQ(must("PUT", "/v1/session/create", R"({"LockDelay":"soon"})").status, 400);
}

TEST_F(RouterTest, AgentRegistrationShapes) {
  const std::string body =
      R"({"ID":"notification_10.0.0.5_6123","Name":"notification","Port":6123,)"
      R"("Address":"10.0.0.5","Check":{"Interval":"5s","Timeout":"10s",)"
      R"("TCP":"10.0.0.5:6123","DeregisterCriticalServiceAfter":"30s"},"Checks":null})"
      "\n";
  // Checks is null next to a filled Check; null must count as absent and not as an error.
  Reply reg = must("PUT", "/v1/agent/service/register", body);
  EXPECT_EQ(reg.status, 200);
  EXPECT_EQ(reg.body, "");
  EXPECT_FALSE(reg.header("Content-Type"));

  const json services = json::parse(must("GET", "/v1/agent/services").body);
  const json& svc = services.at("notification_10.0.0.5_6123");
  EXPECT_EQ(svc["Service"], "notification");
  // Tags and Meta were not sent, yet they must appear as an empty array and an empty object rather
  // than null.
  EXPECT_EQ(svc["Tags"], json::array());
  EXPECT_EQ(svc["Meta"], json::object());
  EXPECT_EQ(svc["TaggedAddresses"]["lan_ipv4"], (json{{"Address", "10.0.0.5"}, {"Port", 6123}}));

  const json checks = json::parse(must("GET", "/v1/agent/checks").body);
  // With no check ID given, it is formed from "service:" and the service ID, while the default
  // check name uses the service name.
  const json& chk = checks.at("service:notification_10.0.0.5_6123");
  // A new check starts out critical; no probe has run in this test.
  EXPECT_EQ(chk["Status"], "critical");
  EXPECT_EQ(chk["Type"], "tcp");
  EXPECT_EQ(chk["Interval"], "5s");
  EXPECT_EQ(chk["Name"], "Service 'notification' check");

  // Each body breaks one rule and the error text names it. A check with Notes alone has no target
  // to probe and is judged as a TTL check, hence the TTL message.
  struct Case {
    const char* body;
    const char* error;
  } bad[] = {
      {R"({"Port":1})", "Missing service name"},
      {R"({"Name":"x","Namespace":"ns"})",
       "Request decode failed: json: unknown field \"Namespace\""},
      {R"({"Name":"x","Address":"0.0.0.0"})", "Invalid service address"},
      {R"({"Name":"x","Check":{"TCP":"a:1"}})",
       "Invalid check: Interval must be > 0 for Script, HTTP, H2PING, TCP, UDP or OSService "
       "checks"},
      {R"({"Name":"x","Check":{"TCP":"a:1","Interval":"1s","TTL":"5s"}})",
       "Invalid check: Interval and TTL cannot both be specified"},
      {R"({"Name":"x","Check":{"Notes":"n"}})", "Invalid check: TTL must be > 0 for TTL checks"},
      {R"({"Name":"x","Meta":{"consul-a":"b"}})",
       "Invalid Service Meta: Key prefix 'consul-' is reserved for internal use"},
  };
  for (const auto& c : bad) {
    Reply r = must("PUT", "/v1/agent/service/register", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, c.error) << c.body;
  }
  EXPECT_EQ(must("PUT", "/v1/agent/service/deregister/notification_10.0.0.5_6123").status, 200);
  // Deregistering the service takes its check along, leaving an empty object.
  EXPECT_EQ(must("GET", "/v1/agent/checks").body, "{}");
}

TEST_F(RouterTest, OversizedValueIsRefused) {
  // The limit is inclusive: 524288 bytes are stored and 524289 are refused. The message goes on
  // after the compared part, hence starts_with.
  Reply r = must("PUT", "/v1/kv/big", std::string(Router::kMaxValueSize + 1, 'x'));
  EXPECT_EQ(r.status, 413);
  EXPECT_TRUE(r.body.starts_with("Request body(524289 bytes) too large, max size: 524288 bytes."));
  EXPECT_EQ(must("PUT", "/v1/kv/big", std::string(Router::kMaxValueSize, 'x')).body, "true");
}

}  // namespace
}  // namespace devreg
