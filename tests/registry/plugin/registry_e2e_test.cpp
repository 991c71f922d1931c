// A served instance against the development registry, inside a private
// network namespace whose one outside address the instance advertises.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
#include "log_capture.h"
#include "registry/plugin/registry_plugin.h"
#include "rpc/protocol/message.h"
#include "servers/micros/common/address.h"
#include "servers/micros/common/registry_setup.h"

namespace registry::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace asio = boost::asio;

int freePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::tcp::v4(), 0});
  return a.local_endpoint().port();
}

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
  setup.expiry = 19s;
  return setup;
}

std::string hostIp() {
  const char* ip = std::getenv("TEST_HOST_IP");
  return ip ? ip : "198.51.100.7";
}

class RegistryE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(registry_.address().empty()) << "devregistry did not start";
    StoreOptions options;
    options.env = [](const char*) { return std::string(); };
    ASSERT_TRUE(RegistryStore::create({registry_.address()}, options, reader_).ok());
  }

  // The entry's value, or "<missing>".
  std::string read(const std::string& key) {
    StoreEntry e;
    return reader_->get(key, e) ? "<missing>" : e.value;
  }

  nlohmann::json agent(const std::string& path) {
    HttpRequest request;
    request.method = "GET";
    request.path = path;
    HttpResponse response;
    if (reader_->client().send(request, response) || response.status != 200) {
      return nlohmann::json::object();
    }
    auto body = nlohmann::json::parse(response.body, nullptr, false);
    return body.is_object() ? body : nlohmann::json::object();
  }

  DevRegistryProcess registry_{NF_DEVREGISTRY_BIN};
  std::unique_ptr<RegistryStore> reader_;
};

TEST_F(RegistryE2e, ServedInstanceKeepsItsEntriesAndAgentCheck) {
  ASSERT_EQ(common::getLocalIp(), hostIp());
  const int port = freePort();
  common::serviceId = common::formatInstanceId("notification", hostIp(), port);
  const std::string instance = "korvalen/notification/tcp@" + hostIp() + ":" + std::to_string(port);
  const std::string idle = "calls=0.00&connections=0.00";

  rpc::RpcServer server;
  Echo echo;
  ASSERT_TRUE(
      common::addRegistryPlugin(server, "notification", registry_.address(), port, fastSetup()));
  ASSERT_TRUE(server.RegisterService("notification", echo.service(), "").ok());
  std::thread serving([&] { server.ServeNetwork("tcp", ":" + std::to_string(port)); });
  struct StopServing {
    rpc::RpcServer& server;
    std::thread& serving;
    ~StopServing() {
      server.close();
      if (serving.joinable()) serving.join();
    }
  } stopServing{server, serving};

  EXPECT_EQ(read("korvalen"), kBaseMarker);
  EXPECT_EQ(read("korvalen/notification"), "notification");
  EXPECT_EQ(read(instance), "");
  EXPECT_TRUE(waitFor([&] { return read(instance) == idle; }, 5s)) << read(instance);

  // Deleted by hand: the next tick writes it again with the registration
  // metadata, the tick after adds the figures.
  ASSERT_TRUE(reader_->remove(instance).ok());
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
  const uint8_t magic = rpc::protocol::kMagicNumber;
  asio::write(socket, asio::buffer(&magic, 1));
  EXPECT_TRUE(
      waitFor([&] { return read(instance).find("connections=0.00") == std::string::npos; }, 5s))
      << read(instance);
  EXPECT_EQ(common::registryMeterRates().count(kConnectionsMeter), 1u);

  // The agent knows the service, and its TCP check passes once the port
  // serves (the first probe comes within one 5 s interval).
  const nlohmann::json services = agent("/v1/agent/services");
  ASSERT_TRUE(services.contains(common::serviceId)) << services.dump();
  EXPECT_EQ(services[common::serviceId]["Port"], port);
  EXPECT_EQ(services[common::serviceId]["Address"], hostIp());
  EXPECT_TRUE(waitFor(
      [&] {
        const nlohmann::json checks = agent("/v1/agent/checks");
        for (const auto& [id, check] : checks.items()) {
          if (check.is_object() && check.value("ServiceID", "") == common::serviceId &&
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
  server.close();
  serving.join();
  EXPECT_EQ(read(instance), "<missing>");
  EXPECT_EQ(read("korvalen/notification"), "notification");
}

TEST_F(RegistryE2e, UnreachableRegistryAtStartServesNothing) {
  LogCapture log;
  ConsoleCapture console;
  rpc::RpcServer server;
  const std::string nowhere = "127.0.0.1:" + std::to_string(freePort());
  EXPECT_FALSE(common::addRegistryPlugin(server, "notification", nowhere, freePort(), fastSetup()));
  ASSERT_FALSE(log.lines().empty());
  EXPECT_THAT(log.lines().back(), HasSubstr(kSessionFailure));
  EXPECT_THAT(console.texts().back(), HasSubstr("cannot create consul path korvalen: "));
  EXPECT_TRUE(agent("/v1/agent/services").empty());
}

}  // namespace
}  // namespace registry::testing
