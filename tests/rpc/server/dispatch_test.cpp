/*
 * Drives RpcServer::dispatchCall directly, without a network, to check how a request turns into a
 * reply and an error. Requests come from servertest::request, and DispatchTest registers a
 * TestService under the name "test" before each case. An Error converts to true when something
 * failed, so ASSERT_FALSE(err) means success. The later tests cover token checks, plugin hooks,
 * registration rules and the notification service.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "base/console.h"
#include "servers/micros/notification/handler/rpc_methods.h"
#include "test_service.h"

namespace {

using rpc::protocol::kErrorKey;
using rpc::protocol::RpcMessage;
using servertest::Args;
using servertest::request;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Records the hook calls it receives and can interfere with them: it edits the argument of "Echo",
// refuses "Fail", and fails registration when failWith is set.
class RecordingPlugin : public rpc::ServerPlugin {
 public:
  base::Error serviceRegistered(std::string_view name, const rpc::Service&,
                                std::string_view) override {
    // Recorded before the outcome is chosen, so a registration that this hook fails is listed too.
    registered.emplace_back(name);
    return failWith.empty() ? base::Error() : base::Error::failed(failWith);
  }
  base::Error callStarting(rpc::CallContext&, std::string_view, std::string_view method,
                           base::RecordRef& argument) override {
    calls.emplace_back(method);
    // Changes the decoded record in place, before the method sees it; the first field has to be a
    // string.
    if (method == "Echo") argument.info->fields[0].asString(argument.ptr) += "+hooked";
    return method == "Fail" ? base::Error::failed("hook says no") : base::Error();
  }
  std::vector<std::string> registered;
  std::vector<std::string> calls;
  std::string failWith;
};

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(server.registerService("test", service.describe(), "")); }

  rpc::CallResult call(const RpcMessage& req) {
    rpc::CallContext ctx;
    return server.dispatchCall(ctx, req);
  }

  // Declared before `server`, so it is destroyed after it and outlives the server that calls it.
  servertest::TestService service;
  rpc::RpcServer server{servertest::oneIoThread()};
};

TEST_F(DispatchTest, RefusedRequestsGetErrorRepliesWithTheRequestsSequence) {
  RpcMessage badCodec = request("test", "Echo", {"gate", 0}, 9);
  // The high half of this byte is the serialization type, hence 7 in the expected text.
  badCodec.header()[3] = 0x70;  // serialization 7
  RpcMessage garbage = request("test", "Echo", {}, 9);
  // MessagePack never uses the byte 0xc1, so decoding must fail.
  garbage.setPayload("\xc1");
  struct Case {
    const char* what;
    RpcMessage req;
    std::string text;
  } cases[] = {
      {"service one letter short", request("tes", "Echo", {}, 9), "rpc: can't find service tes"},
      {"method names are case-sensitive", request("test", "echo", {}, 9),
       "rpc: can't find method echo"},
      {"lower-case methods are not callable", request("test", "hidden", {}, 9),
       "rpc: can't find method hidden"},
      {"no codec", badCodec, "can not find codec for 7"},
      {"argument that cannot be decoded", garbage, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [reply, err] = call(c.req);
    ASSERT_TRUE(err);
    // An empty text means that the wording is left open; the reply must still carry the same
    // wording as the error.
    if (!c.text.empty()) {
      EXPECT_EQ(err.text(), c.text);
    }
    // 0x80 marks a reply and 0x01 an error.
    EXPECT_EQ(reply.header()[2], 0x81);
    EXPECT_EQ(reply.seq(), 9u);
    EXPECT_EQ(reply.servicePath(), c.req.servicePath());
    EXPECT_EQ(reply.method(), c.req.method());
    EXPECT_TRUE(reply.payload().empty());
    EXPECT_EQ(reply.metadataValue(kErrorKey), err.text());
  }
}

TEST_F(DispatchTest, SuccessfulCallEncodesTheReplyWithTheRequestsCodec) {
  RpcMessage req = request("test", "Echo", {"gate", 42}, 7);
  auto [reply, err] = call(req);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(reply.header()[2], 0x80);
  EXPECT_EQ(reply.header()[3], 0x30);
  EXPECT_EQ(reply.seq(), 7u);
  // No metadata on success, so a caller finds no error key.
  EXPECT_FALSE(reply.metadata());
  auto r = servertest::replyOf(reply);
  EXPECT_EQ(r.Data, "echo:gate");
  EXPECT_EQ(r.RetCode, 42);

  req.setOneway(true);
  auto [oneway, err2] = call(req);
  EXPECT_FALSE(err2);
  // A one-way call succeeds, but its reply carries no encoded result.
  EXPECT_TRUE(oneway.payload().empty());
}

// Unlike a refused request, a call whose method ran and failed still sends its record, so the
// caller gets both the error text and what was filled in.
TEST_F(DispatchTest, MethodErrorReplyCarriesThePartlyFilledRecord) {
  auto [reply, err] = call(request("test", "Fail", {}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "refused");
  EXPECT_EQ(reply.header()[2], 0x81);
  EXPECT_EQ(reply.metadataValue(kErrorKey), "refused");
  EXPECT_EQ(servertest::replyOf(reply).Data, "partial");
}

TEST_F(DispatchTest, ThrowingMethodBecomesAnInternalErrorNamingMethodAndArgument) {
  std::vector<std::string> lines;
  // Points the console writer at `lines`, so the test can read what is logged.
  rpc::console::writer().reset({.threshold = 2},
                               [&](std::string_view l) { lines.emplace_back(l); });
  auto [reply, err] = call(request("test", "Explode", {"gate", 0}));
  // Restored before any ASSERT can leave the test early; the writer outlives this function, while
  // its callback refers to the local `lines`.
  rpc::console::writer().reset(rpc::console::optionsFromEnvironment());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.text(), StartsWith("[service internal error]: boom, method: Explode, argv: "
                                     "&{Name:gate UserId:0}, stack: "));
  EXPECT_EQ(reply.metadataValue(kErrorKey), err.text());
  // The caller gets function names, never an address of this process; the
  // error log gets the frames whole.
  EXPECT_THAT(err.text(), Not(ContainsRegex("0x[0-9a-fA-F]")));
  EXPECT_THAT(err.text(), Not(HasSubstr(" in /")));
  // The functions on the worker's way to the method, by name.
  EXPECT_THAT(err.text(), HasSubstr("rpc::RpcServer::dispatchCall("));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("[service internal error]: boom, method: Explode, argv: "
                                  "&{Name:gate UserId:0}, stack: "));
  EXPECT_THAT(lines[0], ContainsRegex("0x[0-9a-fA-F]+"));
}

// What a caller sends reaches the error log escaped: one line per failure,
// whatever the argument holds.
TEST_F(DispatchTest, ThrowingMethodLogsTheCallersTextEscaped) {
  std::vector<std::string> lines;
  rpc::console::writer().reset({.threshold = 2},
                               [&](std::string_view l) { lines.emplace_back(l); });
  auto [reply, err] = call(request("test", "Explode", {"gate\n[E] forged line", 0}));
  rpc::console::writer().reset(rpc::console::optionsFromEnvironment());
  ASSERT_TRUE(err);
  ASSERT_EQ(lines.size(), 1u);
  // The newline must appear as a backslash and an "n".
  EXPECT_THAT(lines[0], HasSubstr("gate\\n[E] forged line"));
  // The search stops at the stack text, so it covers the part that quotes the caller's argument.
  EXPECT_THAT(lines[0].substr(0, lines[0].find("stack:")), Not(HasSubstr("\n[E]")));
}

// A server that requires a token refuses a call without it, or with a wrong
// one, before the method runs; a call with it is served. The refusal is
// logged without what the call carried.
TEST_F(DispatchTest, RequiredTokenIsCheckedBeforeAnyMethodRuns) {
  server.requireToken("tok-123");
  struct Case {
    std::optional<std::string> auth;
    bool served;
  };
  // The near misses are one character short and one character long, so a matching prefix is not
  // enough. The scheme word may be in either case or left out, but another scheme is refused.
  const Case cases[] = {
      {std::nullopt, false},    {"", false},
      {"Bearer tok-12", false}, {"Bearer tok-1234", false},
      {"Basic tok-123", false}, {"Bearer tok-123", true},
      {"bearer tok-123", true}, {"tok-123", true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    rpc::console::writer().reset({.threshold = 2},
                                 [&](std::string_view l) { lines.emplace_back(l); });
    rpc::CallContext ctx;
    // No value leaves the key out altogether, which is a different case from an empty one.
    if (c.auth) ctx.requestMetadata[std::string(rpc::protocol::kAuthKey)] = *c.auth;
    auto [reply, err] = server.dispatchCall(ctx, request("test", "Echo", {"gate", 0}));
    rpc::console::writer().reset(rpc::console::optionsFromEnvironment());
    const std::string what = c.auth ? *c.auth : "(none)";
    if (c.served) {
      EXPECT_FALSE(err) << what << ": " << err.text();
      EXPECT_EQ(servertest::replyOf(reply).Data, "echo:gate") << what;
      continue;
    }
    EXPECT_EQ(err.text(), rpc::kUnauthorizedText) << what;
    EXPECT_EQ(reply.header()[2], 0x81) << what;
    EXPECT_TRUE(reply.payload().empty()) << what;
    for (const std::string& l : lines) {
      // This shorter text is contained in each of the tokens tried, right or wrong, so one search
      // covers them.
      EXPECT_THAT(l, Not(HasSubstr("tok-12"))) << what;
    }
  }
}

TEST_F(DispatchTest, CallStartingHooksSeeAndMayChangeOrRefuseTheCall) {
  auto plugin = std::make_shared<RecordingPlugin>();
  server.addPlugin(plugin);
  auto [echoed, err] = call(request("test", "Echo", {"gate", 0}));
  ASSERT_FALSE(err);
  // The hook's edit reached the method, which echoed the changed name.
  EXPECT_EQ(servertest::replyOf(echoed).Data, "echo:gate+hooked");

  auto [refused, err2] = call(request("test", "Fail", {}));
  // The method itself would have answered "refused" with a partly filled record; the hook's text
  // and the empty payload show that it was stopped first.
  EXPECT_EQ(err2.text(), "hook says no");
  EXPECT_TRUE(refused.payload().empty());  // the method never ran
  EXPECT_THAT(plugin->calls, ::testing::ElementsAre("Echo", "Fail"));
}

TEST(RegisterServiceTest, RegistrationOutcomesAndHooks) {
  rpc::RpcServer server{servertest::oneIoThread()};
  auto first = std::make_shared<RecordingPlugin>();
  auto second = std::make_shared<RecordingPlugin>();
  server.addPlugin(first);
  server.addPlugin(second);

  // A type without methods, so there is nothing to register.
  struct Empty {
  } empty;
  servertest::TestService a, b;
  rpc::Service onlyHidden(a, "*servertest.TestService");
  // The lower-case name does not count as exported, so a service with only this method is refused
  // like an empty one.
  onlyHidden.method("hidden", &servertest::TestService::hidden);

  base::Error e = server.registerService("none", rpc::Service(empty, "*Empty"), "");
  EXPECT_EQ(e.text(), "rpc.Register: type none has no exported methods of suitable type");
  e = server.registerService("lower", onlyHidden, "");
  EXPECT_THAT(e.text(), HasSubstr("has no exported methods"));
  e = server.registerService("", a.describe(), "");
  EXPECT_EQ(e.text(), "rpc.Register: no service name for type *servertest.TestService");
  // None of the three refused registrations reached the hooks.
  EXPECT_TRUE(first->registered.empty());

  EXPECT_FALSE(server.registerService("svc", a.describe(), ""));
  second->failWith = "second failed";
  first->failWith = "first failed";
  // Replacing calls the hooks again and the new receiver serves; hook
  // errors are joined but the service stays registered.
  e = server.registerService("svc", b.describe(), "");
  // The errors are joined in the order the plugins were added, not the order in which failWith was
  // set, and the first failure does not keep the second hook from running.
  EXPECT_EQ(e.text(), "[first failed second failed]");
  EXPECT_THAT(first->registered, ::testing::ElementsAre("svc", "svc"));
  // Registering the same name again replaces the entry, so it is listed once although the hooks
  // ran twice.
  EXPECT_THAT(server.serviceNames(), ::testing::ElementsAre("svc"));

  b.slowGate.open();  // only b's gate is open: a call reaching a would hang
  rpc::CallContext ctx;
  auto [reply, err] = server.dispatchCall(ctx, request("svc", "Slow", {"x", 0}));
  EXPECT_FALSE(err);
}

TEST(NotificationServiceTest, RegistersUnderItsNameAndAnswersSayHello) {
  rpc::RpcServer server{servertest::oneIoThread()};
  notification::handler::Notification service(notification::handler::newManager());
  ASSERT_FALSE(notification::handler::registerNotificationService(server, service));
  rpc::CallContext ctx;
  auto [reply, err] = server.dispatchCall(ctx, request("notification", "SayHello", {"gate", 0}));
  ASSERT_FALSE(err);
  EXPECT_EQ(servertest::replyOf(reply).Data, "Hello from notification:gate");
  // These calls must be found, decoded and answered without an error; their results are not
  // compared.
  for (const char* m :
       {"AddNotification", "GetNotifications", "Subscribe", "AddUser", "RemoveUser"}) {
    auto [r, e] = server.dispatchCall(ctx, request("notification", m, {"gate", 5}));
    EXPECT_FALSE(e) << m << ": " << e.text();
  }
}

// The form is Go's for a pointer to a struct with field names, the same one that the internal
// error text uses for its argument.
TEST(PrintRecordTest, PrintsFieldsLikeGo) {
  Args a{"gate", -3};
  EXPECT_EQ(rpc::printRecord(base::RecordRef::of(a)), "&{Name:gate UserId:-3}");
}

}  // namespace
