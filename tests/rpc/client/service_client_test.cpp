/*
 * Runs ServiceClient and its server filter against a loopback TestServer or a server list the test
 * supplies. A call goes through add() into the client, over a real socket to the test's handler on
 * the server's thread, and back into the caller's Answer. Several handlers branch on the
 * connection id, which counts from 0, so a test can break the first connection and serve the next.
 * The server's request and connection counts then tell a retry or a redial from a single try. An
 * Error tests false on success, so EXPECT_FALSE around a call means that it worked.
 */
#include "rpc/client/service_client.h"

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "base/console.h"
#include "rpc/client/server_filter.h"
#include "test_records.h"
#include "test_server.h"

namespace rpc::client {
namespace {

using namespace testing;

// A discovery whose list the test sets, with one feed at most.
struct ListDiscovery : Discovery {
  explicit ListDiscovery(ServerList list, bool watchable = false)
      : list(std::move(list)), watchable(watchable) {}
  ServerList listServers() override { return list; }
  // A null return means that there is no feed. When watchable, each call makes a new feed and
  // keeps it for the test to write to, so stopWatching sets the flag for the feed handed out last.
  std::shared_ptr<ChangeFeed> watchServers() override {
    if (!watchable) return nullptr;
    feed = std::make_shared<ChangeFeed>();
    return feed;
  }
  void stopWatching(const std::shared_ptr<ChangeFeed>& f) override {
    if (f == feed) stopped = true;
  }
  void close() override {}

  ServerList list;
  bool watchable;
  std::shared_ptr<ChangeFeed> feed;
  std::atomic<bool> stopped{false};
};

std::shared_ptr<ServiceClient> clientFor(std::shared_ptr<Discovery> d) {
  return ServiceClient::create("svc", std::move(d), ClientOptions{});
}
std::shared_ptr<ServiceClient> clientFor(const std::string& address) {
  return clientFor(std::make_shared<FixedDiscovery>(address, ""));
}

// Blocks until the call ends, so the local args outlive it. The reply is decoded into the caller's
// answer, which therefore has to stay alive until this returns.
Error add(ServiceClient& client, Answer& answer, const std::string& method = "Add",
          const CallContext& ctx = CallContext::background()) {
  Args args{1, "x"};
  return client.call(ctx, method, Payload::of(args), Payload::of(answer));
}

// Replies with Sum 42 whatever the method or the arguments. Answer starts at 0, so a 42 shows that
// a reply was really decoded into it. A oneway request gets no reply.
void echo(const std::shared_ptr<TestConn>& c, const RpcMessage& r) {
  if (!r.isOneway()) c->reply(r, Answer{42});
}

TEST(ServiceClient, ErrorReplyIsNotRetriedAndKeepsTheConnection) {
  TestServer server([](const std::shared_ptr<TestConn>& c, const RpcMessage& r) {
    // Other methods get the normal reply, so the second call can show that the connection still
    // works after the error.
    if (r.method() != "Fail") return echo(c, r);
    RpcMessage m = protocol::makeReply(r);
    m.setStatus(protocol::MessageStatus::Error);
    m.metadata() = protocol::Metadata{{"__rpc_error__", "no such user"}};
    c->send(m);
  });
  auto client = clientFor(server.address());
  Answer answer;
  EXPECT_EQ(add(*client, answer, "Fail"), Error::service("no such user"));
  // Counted before the second call is made, so 1 means that the failed call was sent just once.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(add(*client, answer));
  EXPECT_EQ(answer.Sum, 42);
  EXPECT_EQ(server.connections(), 1);
}

TEST(ServiceClient, UndecodableReplyIsReturnedWhileOthersRetryOnANewConnection) {
  TestServer server([](const std::shared_ptr<TestConn>& c, const RpcMessage& r) {
    if (c->id() > 0) return echo(c, r);
    if (r.seq() == 1) {  // both calls are waiting on the first connection
      RpcMessage bad;
      bad.setMessageType(protocol::MessageType::Reply);
      bad.setSerializeType(protocol::SerializeType::MsgPack);
      // Sequence numbers start at 0, so this answers the first call and not the request with
      // number 1 that set it off.
      bad.setSeq(0);
      // MsgPack assigns no meaning to the byte 0xC1, so the payload cannot be decoded.
      bad.setPayload("\xc1");
      c->send(bad);
    }
  });
  auto client = clientFor(server.address());
  Answer a1, a2;
  auto first = std::async(std::launch::async, [&] { return add(*client, a1); });
  // Fixes the order: the first call must hold number 0 before the second starts, or either of them
  // could receive the bad reply.
  ASSERT_TRUE(server.waitRequests(1));
  auto second = std::async(std::launch::async, [&] { return add(*client, a2); });
  Error e1 = first.get();
  EXPECT_EQ(e1.kind(), Error::Kind::Service);
  EXPECT_FALSE(second.get()) << "retried on a new connection";
  EXPECT_EQ(a2.Sum, 42);
  EXPECT_EQ(server.connections(), 2);
  // Two requests on the first connection and the second call's retry on the new one; the first
  // call was not sent again.
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(ServiceClient, PeerCloseRunsTheHookOnceAndTheNextTryRedials) {
  TestServer server([](const std::shared_ptr<TestConn>& c, const RpcMessage& r) {
    if (c->id() == 0) return c->close();
    echo(c, r);
  });
  auto client = clientFor(server.address());
  auto counter = std::make_shared<CountingPlugin>();
  client->addPlugin(counter);
  Answer answer;
  EXPECT_FALSE(add(*client, answer));
  // Connection 0 closes on the request and connection 1 answers it, so this one add() accounts for
  // both.
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(counter->closes.load(), 1);
  // The second connection is still open, so closing the client with the hook in place would raise
  // the count to 2.
  client->removePlugin(counter.get());
  client->close();
  EXPECT_EQ(counter->closes.load(), 1) << "a removed hook does not run";
}

TEST(ServiceClient, RefusingServerCostsFiveDialsAndReturnsTheFirstDialError) {
  std::string address = "127.0.0.1:" + std::to_string(closedPort());
  std::atomic<int> dialWarnings{0};
  // Dials are counted by their warnings, because a refused dial reaches no server that could count
  // it.
  console::writer().reset(console::Options{3, false}, [&](std::string_view line) {
    if (line.find("failed to dial server") != std::string_view::npos) ++dialWarnings;
  });
  auto client = clientFor(address);
  Answer answer;
  Error e = add(*client, answer);
  // The sink holds a reference to dialWarnings, so it has to be replaced before that local goes
  // out of scope.
  console::writer().reset(console::optionsFromEnvironment());
  EXPECT_EQ(e.text(), "dial tcp " + address + ": connect: Connection refused");
  EXPECT_EQ(dialWarnings.load(), 5);
}

TEST(ServiceClient, EmptyServerListFindsNoServer) {
  auto client = clientFor(std::make_shared<ListDiscovery>(ServerList{}));
  Answer answer;
  EXPECT_EQ(add(*client, answer).text(), "can not found any server");
}

TEST(ServiceClient, ClosedClientRefusesCallsAndEndsWaitingOnes) {
  // With a null handler the server records requests but answers none, which leaves the call
  // pending until the client closes.
  TestServer server(nullptr);
  auto client = clientFor(server.address());
  Answer answer;
  auto waiting = std::async(std::launch::async, [&] { return add(*client, answer); });
  // Without this wait close() could come before the call is sent, and the call would be refused as
  // on a closed client instead of being cut off while waiting.
  ASSERT_TRUE(server.waitRequests(1));
  EXPECT_FALSE(client->close());
  EXPECT_EQ(waiting.get().text(), "connection is shut down");
  EXPECT_EQ(add(*client, answer).text(), kClientClosedText);
  // Still one request: the interrupted call was not retried, and the later one was refused before
  // reaching the network.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.connections(), 1);
}

// A started call's end may start the next call at once, as the push queues
// do: the end runs with no lock of the connection held (a call that starts
// from the end of one failed by a broken connection must not hang), and a
// start that may not dial uses only a live connection.
TEST(ServiceClient, StartWithoutDialingUsesOnlyALiveConnectionAndMayRunFromAnEnd) {
  TestServer server([](const std::shared_ptr<TestConn>& c, const RpcMessage& r) {
    if (c->id() == 0) return c->close();
    echo(c, r);
  });
  auto client = clientFor(server.address());
  const auto bg = CallContext::background();
  Args args{1, "x"};
  Answer first, second, third;
  // A start reports failure either by its return value or through the end, not both. Both refused
  // starts below share this callback, which fails the test if it runs.
  auto never = [](const Error&) { ADD_FAILURE() << "a call that did not start ended"; };
  EXPECT_EQ(client
                ->start(bg, "Add", Payload::of(args), Payload::of(first), never,
                        ServiceClient::Dialing::Never)
                .text(),
            kNotConnectedText);
  EXPECT_EQ(server.connections(), 0);

  std::promise<Error> fromEnd;
  std::promise<Error> ended;
  // Connection 0 closes on this request, so the end runs because of a broken connection and tries
  // another start from inside itself.
  ASSERT_FALSE(client->start(bg, "Add", Payload::of(args), Payload::of(first), [&](const Error& e) {
    // The connection broke: nothing live to start on.
    fromEnd.set_value(client->start(bg, "Add", Payload::of(args), Payload::of(second), never,
                                    ServiceClient::Dialing::Never));
    // Set last, so that once this future is ready the value in fromEnd is there too.
    ended.set_value(e);
  }));
  auto endedFuture = ended.get_future();
  // The wait is bounded so that an end that hangs shows up as a failed assertion.
  ASSERT_EQ(endedFuture.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  EXPECT_EQ(endedFuture.get().text(), "unexpected EOF");
  EXPECT_EQ(fromEnd.get_future().get().text(), kNotConnectedText);

  ASSERT_FALSE(add(*client, first));  // dials the second connection
  std::promise<Error> done;
  // The add() above left connection 1 live, so the same mode that was refused twice now starts,
  // and the connection count stays at 2.
  ASSERT_FALSE(client->start(
      bg, "Add", Payload::of(args), Payload::of(third), [&](const Error& e) { done.set_value(e); },
      ServiceClient::Dialing::Never));
  EXPECT_FALSE(done.get_future().get());
  EXPECT_EQ(third.Sum, 42);
  EXPECT_EQ(server.connections(), 2);
}

TEST(ServiceClient, DeadlineIsNotRetried) {
  TestServer server(nullptr);
  auto client = clientFor(server.address());
  Answer answer;
  Error e = add(*client, answer, "Add", CallContext::withTimeout(std::chrono::milliseconds(100)));
  EXPECT_EQ(e, Error::deadline("context deadline exceeded"));
  // A retry after the 100 ms deadline would have shown up as a second request.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(ServerFilter, DropsInactiveAndForeignGroups) {
  ServerList list = {
      {"tcp@a:1", "state=inactive"},   {"tcp@b:1", "state=active&group=g1"},
      {"tcp@c:1", "group=g2"},         {"tcp@d:1", ""},
      {"tcp@e:1", "state=%zz"},  // does not parse: stays
      {"tcp@f:1", "state=in%61ctive"}, {"tcp@g:1", "state=active&state=inactive"},
      {"tcp@d:1", "state=inactive"},  // replaces the first d
  };
  // Takes the letter after "tcp@", so "tcp@b:1" gives "b". The map is sorted by key, which makes
  // the result alphabetical whatever the order of the list.
  auto keys = [](const std::map<std::string, std::string>& m) {
    std::string out;
    for (auto& [k, v] : m) out += k.substr(4, 1);
    return out;
  };
  // Gone are a, f (%61 is the letter a, so its state reads inactive) and d, whose later entry
  // counts. Without a state c stays, and g stays because the first of its two states decides.
  EXPECT_EQ(keys(filterServers(list, "")), "bceg");
  // The group also removes c, which is in g2, and g, which names no group. The unparsable e stays
  // here too.
  EXPECT_EQ(keys(filterServers(list, "g1")), "be");
}

TEST(ServiceClient, InactiveServersAreNeverSelected) {
  TestServer server(echo);
  std::string refusing = "127.0.0.1:" + std::to_string(closedPort());
  auto client = clientFor(std::make_shared<ListDiscovery>(
      ServerList{{server.address(), "state=active"}, {refusing, "state=inactive"}}));
  EXPECT_EQ(client->selectable(), std::vector<std::string>{server.address()});
  // Repeated because a single call could reach the live server by chance even if both servers were
  // candidates.
  for (int i = 0; i < 20; ++i) {
    Answer answer;
    ASSERT_FALSE(add(*client, answer));
  }
}

TEST(ServiceClient, FeedReplacesTheServerListAndCloseStopsWatching) {
  // Being watchable matters: the client's watchServers call creates the feed that the test writes
  // to below, and without it discovery->feed would be null.
  auto discovery = std::make_shared<ListDiscovery>(ServerList{{"tcp@a:1", ""}}, true);
  auto client = clientFor(discovery);
  EXPECT_EQ(client->selectable(), std::vector<std::string>{"tcp@a:1"});
  // Two lists before the client looks: the newer one counts.
  discovery->feed->put({{"tcp@d:1", ""}});
  discovery->feed->put({{"tcp@b:1", ""}, {"tcp@c:1", "state=inactive"}});
  // A new list replaces the old one and is not merged with it: a and d are gone, and c is filtered
  // out as inactive.
  EXPECT_EQ(client->selectable(), std::vector<std::string>{"tcp@b:1"});
  client->close();  // stops watching before it returns, on no thread of its own
  EXPECT_TRUE(discovery->stopped.load());
  // The fake's stopWatching just sets a flag and leaves the feed open, so closing the feed is a
  // separate effect of closing the client.
  EXPECT_TRUE(discovery->feed->closed());
}

TEST(ServiceClient, ConcurrentFirstCallsShareOneDialAndOneConnection) {
  TestServer server(echo);
  auto client = clientFor(server.address());
  std::vector<std::future<Error>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      Answer answer;
      Error e;
      // Stops at the first failed call and hands its error to the future, where the check below
      // reports it.
      for (int j = 0; j < 20 && !e; ++j) e = add(*client, answer);
      return e;
    }));
  }
  // get() waits for each thread, so the requests are complete when they are copied below.
  for (auto& c : calls) EXPECT_FALSE(c.get());
  EXPECT_EQ(server.connections(), 1);
  auto requests = server.requests();
  std::set<uint64_t> seqs;
  for (auto& r : requests) seqs.insert(r.seq());
  // 8 threads with 20 calls each make 160 requests; a number used twice would leave the set
  // smaller.
  EXPECT_EQ(seqs.size(), 160u) << "every request has a sequence number of its own";
}

}  // namespace
}  // namespace rpc::client
