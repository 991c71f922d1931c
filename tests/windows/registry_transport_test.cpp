// The registry client's HTTP transport against a development registry the
// runner started (its address in NF_TEST_REGISTRY): requests, bodies, the
// index header, cancellation and transport failures, as the store and the
// agent registration use them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "registry/store/registry_client.h"

namespace {

using namespace std::chrono_literals;
using registry::ClientKind;
using registry::HttpRequest;
using registry::HttpResponse;
using registry::RegistryClient;

// True when `sent` holds a response, which then goes to `r` (the tests
// read one response after another through it).
bool took(base::Result<HttpResponse> sent, HttpResponse& r) {
  EXPECT_TRUE(sent.ok()) << sent.error().text();
  if (!sent) return false;
  r = std::move(*sent);
  return true;
}

std::unique_ptr<RegistryClient> clientFor(const std::string& address,
                                          ClientKind kind = ClientKind::Store) {
  registry::ClientSettings settings;
  settings.address = address;
  auto made = RegistryClient::create(settings, kind);
  EXPECT_TRUE(made.ok()) << made.error().text();
  if (!made) return nullptr;
  return std::move(*made);
}

class RegistryTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* address = std::getenv("NF_TEST_REGISTRY");
    ASSERT_NE(address, nullptr) << "NF_TEST_REGISTRY is not set";
    client_ = clientFor(address);
  }
  std::unique_ptr<RegistryClient> client_;
};

TEST_F(RegistryTransport, PutThenGetCarriesBodyStatusAndIndex) {
  HttpRequest put;
  put.method = "PUT";
  put.path = "/v1/kv/transport/a%20b";
  put.body = std::string("value \x01\xff with bytes", 19);
  HttpResponse r;
  ASSERT_TRUE(took(client_->send(put), r));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "true");

  HttpRequest get;
  get.method = "GET";
  get.path = "/v1/kv/transport/a%20b";
  get.query = {{"raw", ""}};
  ASSERT_TRUE(took(client_->send(get), r));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, *put.body);
  ASSERT_TRUE(r.consulIndex.has_value());
  EXPECT_GT(*r.consulIndex, 0u);

  // A missing key is an answer, not a transport failure.
  get.path = "/v1/kv/transport/missing";
  ASSERT_TRUE(took(client_->send(get), r));
  EXPECT_EQ(r.status, 404);

  HttpRequest del;
  del.method = "DELETE";
  del.path = "/v1/kv/transport/a%20b";
  ASSERT_TRUE(took(client_->send(del), r));
  EXPECT_EQ(r.status, 200);
}

TEST_F(RegistryTransport, JsonBodyReachesTheAgent) {
  auto agent = clientFor(std::getenv("NF_TEST_REGISTRY"), ClientKind::Agent);
  HttpResponse r;
  HttpRequest reg = RegistryClient::jsonRequest(
      "PUT", "/v1/agent/service/register",
      R"({"ID":"transport-1","Name":"transport","Address":"127.0.0.1","Port":1})");
  ASSERT_TRUE(took(agent->send(reg), r));
  EXPECT_EQ(r.status, 200) << r.body;
  HttpRequest list;
  list.method = "GET";
  list.path = "/v1/agent/services";
  ASSERT_TRUE(took(agent->send(list), r));
  EXPECT_NE(r.body.find("\"transport-1\""), std::string::npos) << r.body;
  HttpRequest dereg;
  dereg.method = "PUT";
  dereg.path = "/v1/agent/service/deregister/transport-1";
  ASSERT_TRUE(took(agent->send(dereg), r));
  EXPECT_EQ(r.status, 200);
}

TEST_F(RegistryTransport, BlockingReadEndsWhenCancelled) {
  HttpRequest put;
  put.method = "PUT";
  put.path = "/v1/kv/transport/watched";
  put.body = "1";
  HttpResponse r;
  ASSERT_TRUE(took(client_->send(put), r));
  ASSERT_TRUE(r.status == 200);
  HttpRequest get;
  get.method = "GET";
  get.path = "/v1/kv/transport/watched";
  ASSERT_TRUE(took(client_->send(get), r));
  ASSERT_TRUE(r.consulIndex.has_value());

  std::atomic<bool> cancel{false};
  get.query = {{"index", std::to_string(*r.consulIndex)}, {"wait", "5m"}};
  get.cancel = &cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);  // let the read start and block
    cancel = true;
  });
  auto start = std::chrono::steady_clock::now();
  base::Error err = client_->send(get).error();
  canceller.join();
  EXPECT_EQ(err.kind(), base::Error::Kind::Disconnected) << err.text();
  EXPECT_NE(err.text().find("request cancelled"), std::string::npos) << err.text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);

  // The abandoned read leaves the client usable: the next request on it
  // goes through and wakes nothing stale.
  put.body = "2";
  ASSERT_TRUE(took(client_->send(put), r));
  EXPECT_EQ(r.status, 200);
  get.query = {{"raw", ""}};
  get.cancel = nullptr;
  ASSERT_TRUE(took(client_->send(get), r));
  EXPECT_EQ(r.body, "2");
}

TEST(RegistryTransportFailure, RefusedConnectionNamesMethodAndUrl) {
  // Port 1 on loopback: nothing listens there inside the test's namespace.
  auto client = clientFor("127.0.0.1:1");
  HttpRequest get;
  get.method = "GET";
  get.path = "/v1/kv/x";
  base::Error err = client->send(get).error();
  EXPECT_EQ(err.kind(), base::Error::Kind::Disconnected);
  EXPECT_EQ(err.text().rfind("Get \"http://127.0.0.1:1/v1/kv/x\": ", 0), 0u) << err.text();
}

}  // namespace
