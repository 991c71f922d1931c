// A served instance against the development registry, inside a private
// network namespace whose one outside address the instance advertises.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "console_capture.h"
#include "devregistry_process.h"
#include "echo_service.h"
#include "log/log_capture.h"
#include "registry/plugin/registry_plugin.h"
#include "rpc/codec/payload_codec.h"
#include "rpc/protocol/frame_parser.h"
#include "rpc/protocol/frame_writer.h"
#include "rpc/protocol/message.h"
#include "servers/micros/common/address.h"
#include "servers/micros/common/registry_setup.h"

namespace registry::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace asio = boost::asio;

// Binding to port 0 lets the system pick a free port, which is read back before the acceptor
// closes. The port is released on return, ahead of the caller's own bind.
int freePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::tcp::v4(), 0});
  return a.local_endpoint().port();
}

// Polls every 20 ms. The condition is tested before the deadline, so it runs at least once even
// with a zero limit, and one that turns true during the last sleep still counts as reached.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Ticks every second; the extra 19 s of lifetime keeps the session TTL at
// the registry's 10 s minimum.
common::RegistrySetup fastSetup() {
  common::RegistrySetup setup;
  setup.updateInterval = 1s;
  // Together with the 1 s interval this gives the 20 s lifetime that goes with a 10 s session TTL.
  setup.expiry = 19s;
  return setup;
}

// The address the instance is expected to advertise. Keys and connections in these tests are built
// from it, so it must equal what common::getLocalIp() finds; the first test asserts that.
std::string hostIp() {
  const char* ip = std::getenv("TEST_HOST_IP");
  return ip ? ip : "198.51.100.7";
}

// Echo served as "notification" with the registry plug-in, ticking every
// second; serving ends with the object.
class ServedEcho {
 public:
  // The registration is attached before the service is registered, because the plug-in writes the
  // instance entry only for services the server registers after that. A false return means no
  // serving thread was started. A true one does not mean the port is open yet, so callers poll or
  // wait before they connect.
  bool start(const std::string& registry, int port, const std::string& instanceId) {
    registration_ = common::Registration::start(server_, "notification", instanceId, registry, port,
                                                fastSetup());
    if (!registration_) return false;
    if (!server_.registerService("notification", echo_.service(), "").ok()) return false;
    serving_ =
        std::thread([this, port] { server_.serveNetwork("tcp", ":" + std::to_string(port)); });
    return true;
  }
  // Closing the server comes first so that the serving thread can end and be joined. The
  // joinable() check lets the destructor run this again after an explicit stop, and covers a start
  // that failed before the thread existed.
  void stop() {
    server_.close();
    if (serving_.joinable()) serving_.join();
  }
  ~ServedEcho() { stop(); }

  // Valid only after start() has returned true; before that the pointer is null.
  const common::Registration& registration() const { return *registration_; }

 private:
  rpc::RpcServer server_;
  Echo echo_;
  std::thread serving_;
  // Declared last so that it is destroyed first, while the server it was started on still exists.
  std::unique_ptr<common::Registration> registration_;
};

// Each test gets a fresh registry process and a store client of its own. Reading through that
// client shows what the registry really holds, independent of what the plug-in under test
// believes.
class RegistryE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with an empty
    // address or a null reader.
    ASSERT_FALSE(registry_.address().empty()) << "devregistry did not start";
    StoreOptions options;
    // Replaces environment lookups, so variables set where the tests run cannot change how the
    // reader connects.
    options.env = [](const char*) { return std::string(); };
    auto made = RegistryStore::create({registry_.address()}, options);
    ASSERT_TRUE(made.ok()) << made.error().text();
    reader_ = std::move(*made);
  }

  // The entry's value, or "<missing>".
  std::string read(const std::string& key) {
    base::Result<StoreEntry> e = reader_->get(key);
    // Any failed read gives the marker, an unreachable registry included. An entry that exists
    // with an empty value gives "", and the tests rely on telling the two apart.
    return e ? e->value : "<missing>";
  }

  // Every failure, from a lost connection to a body that is not an object, becomes an empty
  // object, so callers can poll it and look up keys without checking first.
  nlohmann::json agent(const std::string& path) {
    HttpRequest request;
    request.method = "GET";
    request.path = path;
    base::Result<HttpResponse> response = reader_->client().send(request);
    if (!response || response->status != 200) return nlohmann::json::object();
    // With exceptions turned off, a malformed body parses to a discarded value, which the
    // is_object() test then rejects.
    auto body = nlohmann::json::parse(response->body, nullptr, false);
    return body.is_object() ? body : nlohmann::json::object();
  }

  // The session that holds the entry, empty when none does.
  std::string sessionOf(const std::string& key) {
    HttpRequest request;
    request.method = "GET";
    request.path = "/v1/kv/" + key;
    base::Result<HttpResponse> response = reader_->client().send(request);
    if (!response || response->status != 200) return {};
    // The key-value endpoint answers with an array of entries, so the session is read from the
    // first one. An entry without a Session field gives the empty string.
    auto body = nlohmann::json::parse(response->body, nullptr, false);
    if (!body.is_array() || body.empty() || !body[0].is_object()) return {};
    return body[0].value("Session", "");
  }

  // Declared before the reader, so the process outlives it. As a fixture member it also outlives
  // the test's local objects, which can still unregister as they go.
  DevRegistryProcess registry_{NF_DEVREGISTRY_BIN};
  std::unique_ptr<RegistryStore> reader_;
};

TEST_F(RegistryE2e, ServedInstanceKeepsItsEntriesAndAgentCheck) {
  // Without this match the reads below would look under a key the instance never wrote.
  ASSERT_EQ(common::getLocalIp(), hostIp());
  const int port = freePort();
  const std::string serviceId = common::formatInstanceId("notification", hostIp(), port);
  const std::string instance = "korvalen/notification/tcp@" + hostIp() + ":" + std::to_string(port);
  const std::string idle = "calls=0.00&connections=0.00";

  ServedEcho served;
  ASSERT_TRUE(served.start(registry_.address(), port, serviceId));

  EXPECT_EQ(read("korvalen"), kBaseMarker);
  EXPECT_EQ(read("korvalen/notification"), "notification");
  // Registration stores the empty metadata as it is; the figures arrive with the first tick, one
  // interval later.
  EXPECT_EQ(read(instance), "");
  EXPECT_TRUE(waitFor([&] { return read(instance) == idle; }, 5s)) << read(instance);

  // Deleted by hand: the next tick writes it again with the registration
  // metadata, the tick after adds the figures.
  ASSERT_TRUE(reader_->remove(instance).ok());
  // Proves that the entry went through its recreated, still empty state. Ticks are 1 s apart and
  // polls 20 ms, so the gap between the two writes is wide enough to be seen.
  bool sawRecreated = false;
  EXPECT_TRUE(waitFor(
      [&] {
        const std::string v = read(instance);
        sawRecreated = sawRecreated || v.empty();
        return v == idle && sawRecreated;
      },
      5s))
      << read(instance);
  EXPECT_TRUE(sawRecreated);

  // A binary-protocol connection counts.
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address(hostIp()), static_cast<unsigned short>(port)});
  // One byte is enough to have the connection taken for the binary protocol and counted; no call
  // is made on it.
  const uint8_t magic = rpc::protocol::kMagicNumber;
  asio::write(socket, asio::buffer(&magic, 1));
  // The rate is the count over the time since the meter was created, so one connection after 4 s
  // reads as connections=0.25.
  EXPECT_TRUE(
      waitFor([&] { return read(instance).find("connections=0.00") == std::string::npos; }, 5s))
      << read(instance);
  EXPECT_EQ(served.registration().meterRates().count(kConnectionsMeter), 1u);

  // The agent knows the service, and its TCP check passes once the port
  // serves (the first probe comes within one 5 s interval).
  const nlohmann::json services = agent("/v1/agent/services");
  ASSERT_TRUE(services.contains(serviceId)) << services.dump();
  EXPECT_EQ(services[serviceId]["Port"], port);
  EXPECT_EQ(services[serviceId]["Address"], hostIp());
  EXPECT_TRUE(waitFor(
      [&] {
        const nlohmann::json checks = agent("/v1/agent/checks");
        // The agent keys its checks by check ID, so the one for this instance is found by its
        // ServiceID field.
        for (const auto& [id, check] : checks.items()) {
          if (check.is_object() && check.value("ServiceID", "") == serviceId &&
              check.value("Status", "") == "passing") {
            return true;
          }
        }
        return false;
      },
      12s))
      << agent("/v1/agent/checks").dump();

  // Serving ends: the instance entry goes, the service entry stays.
  socket.close();
  // Returns only after the serving thread has been joined, so the entry must be gone at once and
  // the next read needs no polling.
  served.stop();
  EXPECT_EQ(read(instance), "<missing>");
  EXPECT_EQ(read("korvalen/notification"), "notification");
}

// Calls Echo.Say over the binary protocol; the reply's text, or "<no reply>".
std::string callEcho(int port, const std::string& text) {
  rpc::protocol::RpcMessage m;
  m.setSerializeType(rpc::protocol::SerializeType::MsgPack);
  m.setSeq(1);
  m.setServicePath("notification");
  m.setMethod("Say");
  EchoText in{text};
  std::string payload;
  rpc::CodecTable::find(rpc::CodecTable::kMsgPack)->encode(rpc::Payload::of(in), payload);
  m.setPayload(std::move(payload));
  rpc::protocol::FrameBuffer frame;
  rpc::protocol::encodeFrame(m, frame);

  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address(hostIp()), static_cast<unsigned short>(port)}, ec);
  if (ec) return "<no reply>";
  timeval limit{10, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  asio::write(socket, asio::buffer(frame.view()), ec);
  rpc::protocol::FrameParser parser;
  rpc::protocol::RpcMessage reply;
  char buf[4096];
  // A reply may arrive split over several reads. The parser keeps its state between them, and the
  // inner loop feeds it whatever part of a chunk it has not yet consumed. On a read error n is 0,
  // so the inner loop is skipped and the outer one ends.
  while (!ec) {
    size_t n = socket.read_some(asio::buffer(buf), ec);
    std::string_view input(buf, n);
    while (!input.empty()) {
      auto r = parser.feed(input, reply);
      input.remove_prefix(r.consumed);
      if (r.status == rpc::protocol::FrameParser::Status::Failed) return "<no reply>";
      if (r.status != rpc::protocol::FrameParser::Status::Message) continue;
      EchoText out;
      // decode returns an error that tests true on failure, so this branch is the failed one.
      if (rpc::CodecTable::find(rpc::CodecTable::kMsgPack)
              ->decode(reply.payload(), rpc::Payload::of(out))) {
        return "<no reply>";
      }
      return out.Text;
    }
  }
  return "<no reply>";
}

// The registry forgets everything when it stops; the upkeep must bring the
// instance back by itself: one tick writes the entry again under a new
// session, the next adds the figures.
TEST_F(RegistryE2e, RestartedRegistryGetsTheEntryBackWithinTwoTicks) {
  RegistryPluginSettings settings;
  settings.serviceAddress = "tcp@" + hostIp() + ":6123";
  settings.registryAddresses = {registry_.address()};
  settings.basePath = "korvalen";
  settings.metrics = std::make_shared<MetricsRegistry>();
  settings.updateInterval = 10s;
  settings.upkeepThread = false;  // the test ticks
  RegistryPlugin plugin(settings);
  ASSERT_TRUE(plugin.start().ok());
  ASSERT_TRUE(plugin.registerService("notification", "").ok());
  const std::string instance = plugin.instanceKey("notification");
  const std::string idle = "calls=0.00&connections=0.00";
  plugin.tick();
  ASSERT_EQ(read(instance), idle);
  const std::string firstSession = sessionOf(instance);
  ASSERT_FALSE(firstSession.empty());

  // The port is kept so that the second process can listen on the very address the plug-in was
  // configured with.
  const int port = std::stoi(registry_.address().substr(registry_.address().rfind(':') + 1));
  registry_.stop();
  {
    // Scoped to the outage, so only the lines of these three ticks are collected.
    ConsoleCapture console;
    for (int i = 0; i < 3; ++i) plugin.tick();
    std::vector<std::string> errors;
    for (const std::string& line : console.texts()) {
      if (line.starts_with("ERROR")) errors.push_back(line);
    }
    EXPECT_THAT(errors, ::testing::Each("ERROR: cannot re-create consul path " + instance + ": " +
                                        kSessionFailure));
    // Each() also accepts an empty list, so the count is what proves that every tick reported its
    // failure.
    EXPECT_EQ(errors.size(), 3u) << "one line per failed tick";
  }

  DevRegistryProcess again(NF_DEVREGISTRY_BIN, port);
  ASSERT_EQ(again.address(), registry_.address());
  // The new process starts empty, so whatever is read from here on was written by the ticks below.
  ASSERT_EQ(read(instance), "<missing>");
  plugin.tick();
  EXPECT_EQ(read(instance), "");
  const std::string session = sessionOf(instance);
  EXPECT_FALSE(session.empty());
  plugin.tick();
  EXPECT_EQ(read(instance), idle);
  // Adding the figures keeps the session the previous tick made, so the entry stays held by the
  // same one.
  EXPECT_EQ(sessionOf(instance), session);
}

// The upkeep has a thread of its own: calls are answered while its ticks
// fail, and the entry comes back with its figures once the registry does.
TEST_F(RegistryE2e, ServingGoesOnWhileTheRegistryIsAwayAndTheEntryReturns) {
  const int port = freePort();
  const std::string instance = "korvalen/notification/tcp@" + hostIp() + ":" + std::to_string(port);
  ServedEcho served;
  ASSERT_TRUE(served.start(registry_.address(), port,
                           common::formatInstanceId("notification", hostIp(), port)));
  ASSERT_TRUE(waitFor([&] { return read(instance).starts_with("calls="); }, 5s));

  const int registryPort =
      std::stoi(registry_.address().substr(registry_.address().rfind(':') + 1));
  const std::string failure =
      "ERROR: cannot re-create consul path " + instance + ": " + kSessionFailure;
  ConsoleCapture console;
  registry_.stop();
  EXPECT_EQ(callEcho(port, "while away"), "while away");
  // Counts exact matches of the full line, so other console output in between does not matter.
  auto failedTicks = [&] {
    auto texts = console.texts();
    return std::count(texts.begin(), texts.end(), failure);
  };
  // Two failures show that the upkeep goes on after the first; the call that follows is then made
  // between failing ticks.
  EXPECT_TRUE(waitFor([&] { return failedTicks() >= 2; }, 10s));
  EXPECT_EQ(callEcho(port, "still away"), "still away");

  // Declared after the served instance and therefore destroyed before it, which is why the test
  // ends with an explicit stop.
  DevRegistryProcess again(NF_DEVREGISTRY_BIN, registryPort);
  ASSERT_EQ(again.address(), registry_.address());
  // The calls made during the outage raise the rate, so the entry is recognised by its prefix and
  // not by the idle figures.
  EXPECT_TRUE(waitFor([&] { return read(instance).starts_with("calls="); }, 10s)) << read(instance);
  EXPECT_FALSE(sessionOf(instance).empty());
  served.stop();  // unregisters while the registry is there
}

TEST_F(RegistryE2e, UnreachableRegistryAtStartServesNothing) {
  nftest::CapturedLog log;
  ConsoleCapture console;
  rpc::RpcServer server;
  // The port was picked and released again, so the connection finds no listener.
  const std::string nowhere = "127.0.0.1:" + std::to_string(freePort());
  EXPECT_EQ(common::Registration::start(server, "notification", "notification_nowhere", nowhere,
                                        freePort(), fastSetup()),
            nullptr);
  ASSERT_FALSE(log.lines().empty());
  EXPECT_THAT(log.lines().back(), HasSubstr(kSessionFailure));
  EXPECT_THAT(console.texts().back(), HasSubstr("cannot create consul path korvalen: "));
  EXPECT_TRUE(agent("/v1/agent/services").empty());
}

}  // namespace
}  // namespace registry::testing
