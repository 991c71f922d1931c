// The same call through the binary door, the gateway and JSON-RPC: the
// method sees the same context (request metadata, deadline, read time,
// connection) and the caller gets the same reply metadata back.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "../server/frame_client.h"
#include "base/url_query.h"
#include "door_service.h"
#include "http_client.h"
#include "rpc/codec/payload_codec.h"
#include "rpc/http/port_sharing.h"
#include "rpc/http/query_form.h"

namespace {

using httptest::Reply;
using httptest::Request;
using rpc::protocol::Metadata;

// Uses the system clock because the result is compared with the server's read time for the call.
int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Data lists the request metadata ("k=v;" each); RetCode tells the deadline
// (0 none, 1 ahead, -1 passed); Name, read as a query, is put into the reply
// metadata; UserId 1 then fails the call, UserId 2 fails it with no text.
class ProbeService {
 public:
  base::Error Probe(rpc::CallContext& ctx, const Request& a, Reply& r) {
    // The text follows the iteration order of the metadata, and the expected strings rely on it
    // being sorted by key: __AUTH comes before a because an underscore sorts before lower-case
    // letters.
    for (const auto& [k, v] : ctx.requestMetadata) r.Data += k + "=" + v + ";";
    r.RetCode = !ctx.deadline ? 0 : ctx.deadlinePassed() ? -1 : 1;
    (void)rpc::http::parseQuery(a.Name, ctx.replyMetadata);
    {
      // The method runs while the server is serving on another thread, and the test thread reads
      // these two fields later. They are stored before the failure returns below, so failed calls
      // record them too.
      std::lock_guard lock(m_);
      readTime_ = ctx.readTime;
      door_ = ctx.connection ? std::optional(ctx.connection->door) : std::nullopt;
    }
    // Reply metadata has already been filled at this point, so a failing call may also carry its
    // own __rpc_error__ entry, which must lose to this text.
    if (a.UserId == 1) return base::Error::failed("refused");
    if (a.UserId == 2) return base::Error::failed("");
    return {};
  }

  rpc::Service describe() {
    rpc::Service s(*this, "*httptest.ProbeService");
    s.method("Probe", &ProbeService::Probe);
    return s;
  }

  int64_t readTime() {
    std::lock_guard lock(m_);
    return readTime_;
  }
  std::optional<metrics::Door> door() {
    std::lock_guard lock(m_);
    return door_;
  }

 private:
  std::mutex m_;
  int64_t readTime_ = 0;
  std::optional<metrics::Door> door_;
};

// What the caller of one door got back.
struct Outcome {
  // Starts out empty and stays so for a failed call, where only the error counts.
  Reply reply;
  Metadata replyMetadata;
  // Absent means success, whereas an empty string is a failure without text. The two must stay
  // distinct for the last case of the test.
  std::optional<std::string> error;  // the error text of a failed call
};

std::string jsonOf(const Request& a) {
  std::string out;
  rpc::CodecTable::find(rpc::CodecTable::kJson)->encode(rpc::Payload::of(a), out);
  return out;
}

Reply replyOf(std::string_view json) {
  Reply r;
  // A decoding failure is turned into reply data, so the comparison in the test fails with the
  // reason visible.
  if (base::Error e =
          rpc::CodecTable::find(rpc::CodecTable::kJson)->decode(json, rpc::Payload::of(r))) {
    r.Data = "<undecodable: " + e.text() + ">";
  }
  return r;
}

// The text between `from` and `to` in `text`, or the whole text when either
// is missing (so that a failing comparison shows it).
std::string between(const std::string& text, std::string_view from, std::string_view to) {
  size_t start = text.find(from);
  if (start == std::string::npos) return text;
  start += from.size();
  // Searches from the back, so an earlier occurrence of the end marker inside the wanted text does
  // not cut it short.
  size_t end = text.rfind(to);
  // An end marker found before start would make the length below wrap around to a huge value.
  if (end == std::string::npos || end < start) return text;
  return text.substr(start, end - start);
}

class DoorMetadataTest : public ::testing::Test {
 public:
  void SetUp() override {
    // These calls return an error that converts to true, so ASSERT_FALSE means success.
    // Registration and port sharing come before listening, and port 0 lets the system pick a free
    // port, which is read back before the serving thread starts.
    ASSERT_FALSE(server.registerService("door", service.describe(), ""));
    rpc::http::enablePortSharing(server);
    ASSERT_FALSE(server.listen("tcp", "127.0.0.1:0"));
    port = server.listeningAddress()->port();
    serving = std::thread([this] { served = server.serve(); });
  }
  // Closing first makes serve() return; joining before that would wait forever.
  void TearDown() override {
    server.close();
    serving.join();
  }

  // Sends the call as one framed message with a JSON payload. Metadata travels as plain pairs
  // here, with no query encoding, and a failed call carries its text in the reply metadata under
  // kErrorKey.
  Outcome viaBinary(const Metadata& sent, const Request& a) {
    servertest::FrameClient client(*server.listeningAddress());
    rpc::protocol::RpcMessage m;
    m.setSerializeType(rpc::protocol::SerializeType::JSON);
    m.setSeq(1);
    m.setServicePath("door");
    m.setMethod("Probe");
    // With nothing to send, the message's metadata is left untouched, so the first case covers a
    // call that sets none.
    if (!sent.empty()) m.metadata() = sent;
    m.setPayload(jsonOf(a));
    client.send(m);
    Outcome out;
    auto reply = client.read();
    if (!reply) {
      out.error = "<no reply>";
      return out;
    }
    if (reply->status() == rpc::protocol::MessageStatus::Error) {
      out.error = std::string(reply->metadataValue(rpc::protocol::kErrorKey));
      return out;
    }
    out.reply = replyOf(reply->payload());
    if (reply->metadata()) out.replyMetadata = *reply->metadata();
    return out;
  }

  // Sends the same call as an HTTP POST whose path names the service and whose headers name the
  // method. Metadata is packed into one header as a query string, and the reply's metadata comes
  // back in the same form.
  Outcome viaGateway(const Metadata& sent, const Request& a) {
    httptest::Headers h{{"X-NFRPC-ServiceMethod", "Probe"}, {"X-NFRPC-SerializeType", "1"}};
    if (!sent.empty()) h.emplace_back("X-NFRPC-Meta", base::url::encodeQuery(sent));
    auto r = httptest::roundTrip(port, httptest::request("POST", "/door", h, jsonOf(a)));
    Outcome out;
    if (!r) {
      out.error = "<no response>";
    } else if (r->header("X-NFRPC-MessageStatusType") == "Error") {
      // A header that is present but empty gives an empty text, while a missing one gives the
      // placeholder. Without this the empty-error case could pass for the wrong reason.
      out.error = r->header("X-NFRPC-ErrorMessage").value_or("<no error text>");
    } else {
      out.reply = replyOf(r->body);
      (void)rpc::http::parseQuery(r->header("X-NFRPC-Meta").value_or(""), out.replyMetadata);
    }
    return out;
  }

  // Posts to the root path, where the X-JSONRPC-2.0 header selects this door and the body names
  // service and method together as door.Probe. The answer is taken apart as text and not parsed as
  // JSON.
  Outcome viaJsonRpc(const Metadata& sent, const Request& a) {
    httptest::Headers h{{"X-JSONRPC-2.0", "true"}};
    if (!sent.empty()) h.emplace_back("X-NFRPC-Meta", base::url::encodeQuery(sent));
    const std::string body =
        R"({"jsonrpc":"2.0","method":"door.Probe","params":)" + jsonOf(a) + R"(,"id":1})";
    auto r = httptest::roundTrip(port, httptest::request("POST", "/", h, body));
    Outcome out;
    if (!r) {
      out.error = "<no response>";
    } else if (r->body.find(R"("error":)") != std::string::npos) {
      // Relies on data following message in the error object, and the success branch likewise
      // relies on id following result. If the order differs, the whole body is returned and the
      // comparison shows it.
      out.error = between(r->body, R"("message":")", R"(","data")");
    } else {
      out.reply = replyOf(between(r->body, R"("result":)", R"(,"id":1})"));
      (void)rpc::http::parseQuery(r->header("X-NFRPC-Meta").value_or(""), out.replyMetadata);
    }
    return out;
  }

  // Declared before the server, so it is destroyed after the server that was given a service built
  // from it.
  ProbeService service;
  rpc::RpcServer server;
  unsigned short port = 0;
  std::thread serving;
  base::Error served;
};

// Runs each case through all three doors and expects the same outcome. The argument steers the
// method: who=me&n=2 in Name comes back as two reply entries, and a UserId of 1 or 2 makes the
// call fail after those entries are set.
TEST_F(DoorMetadataTest, EveryDoorGivesTheMethodTheSameContextAndTheCallerTheSameReply) {
  struct Case {
    std::string name;
    Metadata sent;
    Request argument;  // Name: reply metadata the method sets; UserId: how it fails
    std::string seen;  // the request metadata as the method saw it
    int64_t deadline;  // 0 none, 1 ahead, -1 passed
    Metadata replied;
    std::optional<std::string> error;
  } cases[] = {
      {"no metadata", {}, {}, "", 0, {}, std::nullopt},
      {"pairs reach the method as sent",
       {{"a", "1"}, {"b", "x y"}, {"c", "&=%;+"}, {"__AUTH", "Basic x"}},
       {},
       "__AUTH=Basic x;a=1;b=x y;c=&=%;+;",
       0,
       {},
       std::nullopt},
      {"timeout already passed",
       {{"__ServerTimeout", "0"}},
       {},
       "__ServerTimeout=0;",
       -1,
       {},
       std::nullopt},
      {"timeout ahead",
       {{"__ServerTimeout", "60000"}},
       {},
       "__ServerTimeout=60000;",
       1,
       {},
       std::nullopt},
      {"unreadable timeout",
       {{"__ServerTimeout", "soon"}},
       {},
       "__ServerTimeout=soon;",
       0,
       {},
       std::nullopt},
      {"method's entries travel back",
       {{"k", "v"}},
       {"who=me&n=2", 0},
       "k=v;",
       0,
       {{"n", "2"}, {"who", "me"}},
       std::nullopt},
      {"server's error text wins over the method's",
       {},
       {"__rpc_error__=not+this+one", 1},
       "",
       0,
       {},
       "refused"},
      {"even when it is empty", {}, {"__rpc_error__=not+this+one", 2}, "", 0, {}, ""},
  };
  using Door = metrics::Door;
  using Via = Outcome (DoorMetadataTest::*)(const Metadata&, const Request&);
  // Pairs each door with the member function that calls through it, so the door the method
  // recorded can be compared with the one used.
  const struct {
    Door door;
    Via via;
  } doors[] = {{Door::Binary, &DoorMetadataTest::viaBinary},
               {Door::Gateway, &DoorMetadataTest::viaGateway},
               {Door::JsonRpc, &DoorMetadataTest::viaJsonRpc}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& d : doors) {
      SCOPED_TRACE(metrics::kDoorNames[static_cast<size_t>(d.door)]);
      // Client and server share a process and a clock, so the read time must lie between the
      // moments taken around the call. A value left over from the previous door would be earlier
      // than this one.
      const int64_t before = nowNanos();
      Outcome out = (this->*d.via)(c.sent, c.argument);
      const int64_t after = nowNanos();
      EXPECT_EQ(out.error, c.error);
      // A failed call is compared by its error text alone, since the helpers leave the reply and
      // its metadata empty then.
      if (!c.error) {
        EXPECT_EQ(out.reply.Data, c.seen);
        EXPECT_EQ(out.reply.RetCode, c.deadline);
        EXPECT_EQ(out.replyMetadata, c.replied);
      }
      EXPECT_EQ(service.door(), d.door);
      EXPECT_GE(service.readTime(), before);
      EXPECT_LE(service.readTime(), after);
    }
  }
}

}  // namespace
