#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "registry/store/registry_address.h"
#include "servers/micros/common/address.h"
#include "servers/micros/common/service.h"
#include "utils/port.h"

namespace common {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct Empty {};

int freePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::tcp::v4(), 0});
  return a.local_endpoint().port();
}

bool waitUntilListening(rpc::RpcServer& server) {
  for (int i = 0; i < 500 && !server.listeningAddress(); ++i) std::this_thread::sleep_for(10ms);
  return server.listeningAddress().has_value();
}

// Records what run asks of the outside world.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> steps;
  bool registryOk = true;
  int port = 0;
  std::string instanceId;  // as run named it to the registry
  rpc::RpcServer* prepared = nullptr;

  void note(std::string s) {
    std::lock_guard lock(mu);
    steps.push_back(std::move(s));
  }
  RunSteps runSteps() {
    RunSteps s;
    s.seedRandom = [this](uint64_t seed) { note(seed > 0 ? "seed" : "seed 0"); };
    s.randomPort = [this] {
      note("port");
      return port;
    };
    s.localIp = [] { return std::string("192.0.2.9"); };
    s.addRegistryPlugin = [this](rpc::RpcServer&, const std::string& name, const std::string& id,
                                 const std::string& consulAddr,
                                 int p) -> std::unique_ptr<Registration> {
      note("registry " + name + " " + consulAddr + " " + std::to_string(p));
      instanceId = id;
      return registryOk ? std::make_unique<Registration>() : nullptr;
    };
    s.startMonitor = [this](int p, const std::string& logPath, monitor::FigureSource) {
      note("monitor " + std::to_string(p) + " " + logPath);
    };
    s.prepareServer = [this](rpc::RpcServer& server) {
      std::lock_guard lock(mu);
      prepared = &server;
    };
    s.watchStop = [this](StopRequests::Handler h) {
      std::lock_guard lock(mu);
      requestStop = std::move(h);
      return std::make_unique<StopRequests>();
    };
    s.stop.stopMonitor = [this] { note("monitor stopped"); };
    s.stop.releaseSessions = [this] {
      note("sessions released");
      return base::Error{};
    };
    s.stop.deregisterAgent = [this] {
      note("agent deregistered");
      return base::Error::failed("agent away");
    };
    return s;
  }
  StopRequests::Handler stopHandler() {
    std::lock_guard lock(mu);
    return requestStop;
  }
  StopRequests::Handler requestStop;
  rpc::RpcServer* waitPrepared() {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu);
        if (prepared) return prepared;
      }
      std::this_thread::sleep_for(10ms);
    }
    return nullptr;
  }
};

TEST(MonitorPort, IsAThousandAboveExceptFor5000) {
  EXPECT_EQ(monitorPort(5000), 5100);
  EXPECT_EQ(monitorPort(6417), 7417);
  EXPECT_EQ(monitorPort(6000), 7000);
  EXPECT_EQ(monitorPort(6999), 7999);
}

TEST(BuiltinRegistry, IsTheBuildSetting) {
  EXPECT_EQ(registry::builtinRegistryAddress(), "127.0.0.1:8500");
}

TEST(Run, RegistryFailureServesNothing) {
  Empty e;
  rpc::Service svc(e, "test.Empty");
  Recorder rec;
  rec.registryOk = false;
  rec.port = freePort();
  EXPECT_EQ(run("svc", svc, "127.0.0.1:8500", true, 0, "log/svc", rec.runSteps()), nullptr);
  EXPECT_THAT(rec.steps, ElementsAre("seed", "port",
                                     "registry svc 127.0.0.1:8500 " + std::to_string(rec.port)));
  EXPECT_EQ(rec.instanceId, "svc_192.0.2.9_" + std::to_string(rec.port));
  EXPECT_FALSE(utils::CheckPortInUse(rec.port));
}

// The foreground case: the registry, then the monitor a thousand above,
// then serving on the calling thread until the server is closed.
TEST(Run, ForegroundServesUntilClosed) {
  Empty e;
  rpc::Service svc(e, "test.Empty");
  Recorder rec;
  rec.port = freePort();
  auto served = std::async(std::launch::async, [&] {
    return run("svc", svc, "10.0.0.1:8500", true, 0, "log/svc", rec.runSteps());
  });
  rpc::RpcServer* server = rec.waitPrepared();
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(waitUntilListening(*server));
  EXPECT_EQ(server->listeningAddress()->port(), rec.port);
  server->close();
  std::shared_ptr<rpc::RpcServer> result = served.get();
  EXPECT_EQ(result.get(), server);
  const std::string p = std::to_string(rec.port);
  EXPECT_THAT(rec.steps, ElementsAre("seed", "port", "registry svc 10.0.0.1:8500 " + p,
                                     "monitor " + std::to_string(rec.port + 1000) + " log/svc"));
}

// The service port listens where ServiceAddress says and asks every call
// for the token; a monitor that cannot have its port says so in a release
// line, and the service serves on without it.
TEST(Run, AddressTokenAndATakenMonitorPort) {
  std::vector<std::string> lines;
  std::mutex linesMu;
  nflog::Options options;
  options.console = [&](std::string_view line) {
    std::lock_guard lock(linesMu);
    lines.emplace_back(line);
  };
  nflog::setLogger(nflog::New("release", "release", "", options));

  Empty e;
  rpc::Service svc(e, "test.Empty");
  Recorder rec;
  rec.port = freePort();
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"),
                                            static_cast<unsigned short>(rec.port + 1000)});
  RunSteps steps = rec.runSteps();
  steps.startMonitor = nullptr;
  steps.stop.stopMonitor = nullptr;
  steps.serviceAddress = "127.0.0.1";
  steps.serviceToken = "tok";
  steps.monitor.host = "127.0.0.1";
  auto served = std::async(std::launch::async, [&] {
    return run("svc", svc, "10.0.0.1:8500", true, 0, "log/svc", steps);
  });
  rpc::RpcServer* server = rec.waitPrepared();
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(waitUntilListening(*server));
  EXPECT_EQ(server->listeningAddress()->address().to_string(), "127.0.0.1");
  rpc::CallContext ctx;
  rpc::protocol::RpcMessage request;
  request.setServicePath("svc");
  request.setMethod("Anything");
  EXPECT_EQ(server->dispatchCall(ctx, request).error.text(), rpc::kUnauthorizedText);
  server->close();
  served.get();
  nflog::setLogger(nflog::New("", "", ""));

  std::lock_guard lock(linesMu);
  std::string all;
  for (const auto& l : lines) all += l;
  EXPECT_THAT(all, HasSubstr("[R]"));
  EXPECT_THAT(all, HasSubstr("monitor not started, the service runs without it: monitor: listen "
                             "on port " +
                             std::to_string(rec.port + 1000)));
}

// A stop request closes the listeners, then the registry is left (a
// failing step does not hold the stop up), and run returns.
TEST(Run, StopRequestClosesTheListenersAndLeavesTheRegistry) {
  std::vector<std::string> lines;
  std::mutex linesMu;
  nflog::Options options;
  options.console = [&](std::string_view line) {
    std::lock_guard lock(linesMu);
    lines.emplace_back(line);
  };
  nflog::setLogger(nflog::New("release", "release", "", options));

  Empty e;
  rpc::Service svc(e, "test.Empty");
  Recorder rec;
  rec.port = freePort();
  auto served = std::async(std::launch::async, [&] {
    return run("svc", svc, "10.0.0.1:8500", true, 0, "log/svc", rec.runSteps());
  });
  rpc::RpcServer* server = rec.waitPrepared();
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(waitUntilListening(*server));
  StopRequests::Handler stop;
  for (int i = 0; i < 500 && !(stop = rec.stopHandler()); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(stop);
  stop("SIGTERM");
  ASSERT_EQ(served.wait_for(30s), std::future_status::ready);
  served.get();
  nflog::setLogger(nflog::New("", "", ""));

  EXPECT_FALSE(utils::CheckPortInUse(rec.port));
  const std::string p = std::to_string(rec.port);
  EXPECT_THAT(rec.steps, ElementsAre("seed", "port", "registry svc 10.0.0.1:8500 " + p,
                                     "monitor " + std::to_string(rec.port + 1000) + " log/svc",
                                     "monitor stopped", "sessions released", "agent deregistered"));
  std::lock_guard lock(linesMu);
  std::string all;
  for (const auto& l : lines) all += l;
  EXPECT_THAT(all, HasSubstr("stop: SIGTERM received, closing the listeners"));
  EXPECT_THAT(all, HasSubstr("stop: agent service not deregistered: agent away"));
  EXPECT_THAT(all, HasSubstr("stop: every call answered"));
  EXPECT_THAT(all, HasSubstr("stop: connections closed"));
}

// A side service serves in the background: run returns at once, leaves the
// foreground state alone and starts no monitor.
TEST(Run, SideServiceServesInTheBackground) {
  std::vector<std::string> lines;
  std::mutex linesMu;
  nflog::Options options;
  options.console = [&](std::string_view line) {
    std::lock_guard lock(linesMu);
    lines.emplace_back(line);
  };
  nflog::setLogger(nflog::New("debug", "debug", "", options));

  Empty e;
  rpc::Service svc(e, "test.Empty");
  Recorder rec;
  const int port = freePort();
  std::shared_ptr<rpc::RpcServer> server =
      run("side", svc, "127.0.0.1:8500", false, port, "log/side", rec.runSteps());
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(waitUntilListening(*server));
  server->close();
  nflog::setLogger(nflog::New("", "", ""));

  EXPECT_THAT(rec.steps,
              ElementsAre("seed", "registry side 127.0.0.1:8500 " + std::to_string(port)));
  std::lock_guard lock(linesMu);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0],
              HasSubstr("side service [side] running in port[" + std::to_string(port) + "]"));
}

// The side service's thread is owned: a port that cannot be had fails the
// call, and dropping the last reference closes the server and joins it.
TEST(Run, SideServiceEndsWithItsLastReference) {
  Empty e;
  rpc::Service svc(e, "test.Empty");
  Recorder rec;
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::tcp::v6(), 0});
  EXPECT_EQ(run("side", svc, "127.0.0.1:8500", false, taken.local_endpoint().port(), "log/side",
                rec.runSteps()),
            nullptr);

  const int port = freePort();
  std::shared_ptr<rpc::RpcServer> server =
      run("side", svc, "127.0.0.1:8500", false, port, "log/side", rec.runSteps());
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(waitUntilListening(*server));
  server.reset();
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code refused;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)},
                 refused);
  EXPECT_TRUE(refused) << "still listening on " << port;
}

// RunService registers at the built-in endpoint and points the monitor at
// log/<name>.
TEST(RunService, UsesTheBuiltinRegistryAndTheNamedLogDirectory) {
  Empty e;
  rpc::Service svc(e, "test.Empty");
  Recorder rec;
  rec.port = freePort();
  rec.registryOk = false;
  RunService("notification", svc, rec.runSteps());
  EXPECT_THAT(rec.steps[2], "registry notification 127.0.0.1:8500 " + std::to_string(rec.port));

  rec.registryOk = true;
  rec.steps.clear();
  auto served =
      std::async(std::launch::async, [&] { RunService("notification", svc, rec.runSteps()); });
  rpc::RpcServer* server = rec.waitPrepared();
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(waitUntilListening(*server));
  server->close();
  served.get();
  EXPECT_THAT(rec.steps.back(), HasSubstr(" log/notification"));
}

}  // namespace
}  // namespace common
