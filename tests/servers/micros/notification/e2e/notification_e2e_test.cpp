// The built service process, run the way an operator runs it, against the
// development registry on 127.0.0.1:8500 inside a private network namespace.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "child_process.h"
#include "http_get.h"
#include "rpc/client/discovery.h"
#include "rpc/client/service_client.h"
#include "rpc/codec/payload.h"
#include "rpc/server/rpc_server.h"
#include "rpc/tls/test_certs.h"
#include "servers/micros/notification/proto/records.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

const std::string kRegistry = "http://127.0.0.1:8500";
// The namespace's one non-loopback address: what the service advertises.
const std::string kHostIp = getenv("TEST_HOST_IP") ? getenv("TEST_HOST_IP") : "198.51.100.7";

class WorkDir {
 public:
  WorkDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nfe2e.XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
  }
  ~WorkDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& path() const { return dir_; }
  void write(const std::string& rel, const std::string& text) const {
    std::filesystem::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel) << text;
  }

 private:
  std::filesystem::path dir_;
};

template <class F>
bool eventually(F ready, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

struct Registry {
  WorkDir dir;
  ChildProcess process{NF_DEVREGISTRY_BIN, {"--addr", "127.0.0.1", "--port", "8500"}, dir.path()};
  bool up() {
    return eventually([] { return httpGet(kRegistry + "/v1/status/leader").status == 200; });
  }
};

// The instance entries of service "notification" as the registry lists them.
std::vector<std::string> instanceKeys() {
  std::vector<std::string> keys;
  HttpReply r = httpGet(kRegistry + "/v1/kv/korvalen/notification/?keys");
  if (r.status != 200) return keys;
  for (const auto& k : nlohmann::json::parse(r.body, nullptr, false)) {
    if (k.is_string()) keys.push_back(k.get<std::string>());
  }
  return keys;
}

// Listening TCP ports of this namespace in 6000..7999 (service and monitor).
std::set<int> listeningServicePorts() {
  std::set<int> ports;
  // The listeners on every interface are IPv6 sockets that take IPv4 too.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream s(line);
      std::string slot, local, remote, state;
      s >> slot >> local >> remote >> state;
      if (state != "0A") continue;  // LISTEN
      int port = std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
      if (port >= 6000 && port <= 7999) ports.insert(port);
    }
  }
  return ports;
}

// Posts `data` for every user (-1) through the binary door at `address`.
base::Error postToAll(const std::string& address, const std::string& data,
                      const rpc::client::ClientOptions& options = {}) {
  auto client = rpc::client::ServiceClient::create(
      "notification", std::make_shared<rpc::client::FixedDiscovery>("tcp@" + address, ""), options);
  notification::proto::Request_AddNotification post{-1, 3, data};
  notification::proto::Response posted;
  base::Error err = client->call(rpc::client::CallContext::withTimeout(15s), "AddNotification",
                                 rpc::Payload::of(post), rpc::Payload::of(posted));
  client->close();
  return err;
}

// "YYYY/MM/DD hh:mm:ss " before a fatal start-up message.
const char* const kHeader = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
const size_t kHeaderSize = 20;

TEST(NotificationProcess, ServesRegistersAndShowsItsLogs) {
  Registry registry;
  ASSERT_TRUE(registry.up()) << registry.process.out() << registry.process.err();
  WorkDir work;
  work.write("serviceconf/notification.json", "{}");
  work.write("outside.txt", "not for the monitor");
  ChildProcess service(NF_NOTIFICATION_BIN, {}, work.path());

  std::vector<std::string> keys;
  ASSERT_TRUE(eventually([&] { return !(keys = instanceKeys()).empty(); }))
      << service.out() << service.err();
  ASSERT_EQ(keys.size(), 1u);
  const std::string prefix = "korvalen/notification/tcp@" + kHostIp + ":";
  ASSERT_THAT(keys[0], testing::StartsWith(prefix));
  const int port = std::stoi(keys[0].substr(prefix.size()));
  EXPECT_GE(port, 6000);
  EXPECT_LE(port, 6999);

  // The agent knows the instance under its instance ID.
  HttpReply services = httpGet(kRegistry + "/v1/agent/services");
  EXPECT_THAT(services.body,
              HasSubstr("\"notification_" + kHostIp + "_" + std::to_string(port) + "\""));

  // The entry is written just before serving starts. Then a binary
  // SayHello on the registered address.
  ASSERT_TRUE(eventually([&] { return listeningServicePorts().count(port) > 0; }));
  auto client =
      rpc::client::ServiceClient::create("notification",
                                         std::make_shared<rpc::client::FixedDiscovery>(
                                             "tcp@" + kHostIp + ":" + std::to_string(port), ""),
                                         {});
  notification::proto::Request hello{"e2e", 0};
  notification::proto::Response reply;
  base::Error err = client->call(rpc::client::CallContext::withTimeout(5s), "SayHello",
                                 rpc::Payload::of(hello), rpc::Payload::of(reply));
  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(reply.Data, "Hello from notification:e2e");
  client->close();

  // Log files are hour-stamped under log/notification, and the monitor a
  // thousand above the service port lists them without leaving the directory.
  std::vector<std::string> logFiles;
  for (const auto& f : std::filesystem::directory_iterator(work.path() / "log/notification")) {
    logFiles.push_back(f.path().filename().string());
  }
  ASSERT_EQ(logFiles.size(), 1u);
  EXPECT_THAT(logFiles[0], MatchesRegex("[0-9]{10}\\.log"));
  const std::string monitor = "http://127.0.0.1:" + std::to_string(port + 1000);
  HttpReply listing = httpGet(monitor + "/logs/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_THAT(listing.body, HasSubstr(logFiles[0]));
  for (const char* path : {"/logs/../../outside.txt", "/logs/%2e%2e/%2e%2e/outside.txt",
                           "/logs/..%2f..%2foutside.txt"}) {
    HttpReply escape = httpGet(monitor + path, true);
    EXPECT_NE(escape.status, 200) << path;
    EXPECT_THAT(escape.body, Not(HasSubstr("not for the monitor"))) << path;
  }

  service.stop();
}

TEST(NotificationProcess, ConfigurationErrorsEndWithStatusOne) {
  struct Case {
    const char* file;  // nullptr: no configuration file
    std::string message;
  };
  const Case cases[] = {
      {nullptr,
       "read config failed serviceconf/notification.json open serviceconf/notification.json: "
       "No such file or directory"},
      {R"({"LogLevel": 5})",
       "Unmarshal config failed serviceconf/notification.json err:json: cannot unmarshal number 5 "
       "into field LogLevel of type string"},
  };
  for (const Case& c : cases) {
    WorkDir work;
    if (c.file) work.write("serviceconf/notification.json", c.file);
    ChildProcess service(NF_NOTIFICATION_BIN, {}, work.path());
    EXPECT_EQ(service.waitExit(10s), std::optional<int>(1)) << c.message;
    const std::string err = service.err();
    EXPECT_THAT(err.substr(0, kHeaderSize), MatchesRegex(kHeader));
    EXPECT_EQ(err.substr(std::min(err.size(), kHeaderSize)), c.message + "\n");
    EXPECT_FALSE(std::filesystem::exists(work.path() / "log")) << c.message;
  }
}

// With nothing answering on the registry port the process ends with status
// 0 before serving anything.
TEST(NotificationProcess, UnreachableRegistryEndsWithoutServing) {
  WorkDir work;
  work.write("serviceconf/notification.json", "{}");
  ChildProcess service(NF_NOTIFICATION_BIN, {}, work.path());
  std::set<int> seen;
  std::optional<int> status;
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!(status = service.waitExit(0ms)) && std::chrono::steady_clock::now() < end) {
    for (int p : listeningServicePorts()) seen.insert(p);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(status, std::optional<int>(0)) << service.out();
  EXPECT_TRUE(seen.empty());
  EXPECT_THAT(service.out(),
              HasSubstr("[R] \33[0m cannot set or renew session for ttl, unable to operate on "
                        "sessions"));
}

// Whether a TCP connection to ip:port is accepted.
bool canConnect(const std::string& ip, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The service port of the one instance, once it listens.
int servingPort(const ChildProcess& service) {
  std::vector<std::string> keys;
  if (!eventually([&] { return !(keys = instanceKeys()).empty(); })) return 0;
  const int port = std::stoi(keys[0].substr(keys[0].rfind(':') + 1));
  if (!eventually([&] {
        return listeningServicePorts().count(port) > 0 &&
               listeningServicePorts().count(port + 1000) > 0;
      })) {
    ADD_FAILURE() << service.out() << service.err();
    return 0;
  }
  return port;
}

// Bound to loopback, neither the service port nor the monitor answers on
// the namespace's other address; bound to every interface, both do.
TEST(NotificationProcess, LoopbackAddressesAreNotReachableFromElsewhere) {
  Registry registry;
  ASSERT_TRUE(registry.up()) << registry.process.out() << registry.process.err();
  struct Case {
    const char* config;
    bool reachableElsewhere;
  };
  const Case cases[] = {
      {"{}", true},
      {R"({"ServiceAddress": "127.0.0.1", "MonitorAddress": "127.0.0.1"})", false},
      {R"({"ServiceAddress": "localhost", "MonitorAddress": "localhost"})", false},
  };
  for (const Case& c : cases) {
    WorkDir work;
    work.write("serviceconf/notification.json", c.config);
    ChildProcess service(NF_NOTIFICATION_BIN, {}, work.path());
    const int port = servingPort(service);
    ASSERT_NE(port, 0) << c.config;
    for (int p : {port, port + 1000}) {
      EXPECT_TRUE(canConnect("127.0.0.1", p)) << c.config << " port " << p;
      EXPECT_EQ(canConnect(kHostIp, p), c.reachableElsewhere) << c.config << " port " << p;
    }
    service.stop();
    ASSERT_TRUE(eventually([] { return instanceKeys().empty(); }, 20s));
  }
}

// A service with a token takes calls only with it, by every door; a
// monitor with a token shows nothing but its health without it; pushes
// carry the push token, and a subscriber that wants another refuses them.
TEST(NotificationProcess, TokensGuardTheDoorsTheMonitorAndThePushes) {
  Registry registry;
  ASSERT_TRUE(registry.up()) << registry.process.out() << registry.process.err();
  WorkDir work;
  work.write("secrets/monitor", "mon-secret\n");
  work.write("serviceconf/notification.json", R"({"ServiceToken": "svc-secret",
    "PushToken": "push-secret", "MonitorTokenFile": "secrets/monitor"})");
  ChildProcess service(NF_NOTIFICATION_BIN, {}, work.path());
  const int port = servingPort(service);
  ASSERT_NE(port, 0);
  const std::string address = "127.0.0.1:" + std::to_string(port);
  const std::string base = "http://" + address;

  struct Token {
    const char* name;
    std::string auth;  // Authorization / __AUTH value; "" sends none
    bool served;
  };
  const Token tokens[] = {
      {"no token", "", false},
      {"wrong token", "Bearer wrong-one", false},
      {"right token", "Bearer svc-secret", true},
  };
  for (const Token& t : tokens) {
    // The binary door.
    rpc::client::ClientOptions options;
    options.auth = t.auth;
    auto client = rpc::client::ServiceClient::create(
        "notification", std::make_shared<rpc::client::FixedDiscovery>("tcp@" + address, ""),
        options);
    notification::proto::Request hello{"e2e", 0};
    notification::proto::Response reply;
    base::Error err = client->call(rpc::client::CallContext::withTimeout(5s), "SayHello",
                                   rpc::Payload::of(hello), rpc::Payload::of(reply));
    client->close();
    if (t.served) {
      EXPECT_TRUE(err.ok()) << t.name << ": " << err.text();
      EXPECT_EQ(reply.Data, "Hello from notification:e2e") << t.name;
    } else {
      EXPECT_EQ(err.text(), rpc::kUnauthorizedText) << t.name;
    }

    // The gateway and JSON-RPC.
    std::vector<std::string> headers = {"X-NFRPC-ServiceMethod: SayHello",
                                        "X-NFRPC-SerializeType: 1"};
    if (!t.auth.empty()) headers.push_back("Authorization: " + t.auth);
    const std::string gatewayBody = R"({"Name":"gw"})";
    HttpReply gateway = httpGet(base + "/notification", false, headers, &gatewayBody);
    EXPECT_EQ(gateway.status, t.served ? 200 : 500) << t.name;
    EXPECT_EQ(gateway.body.find("Hello from") != std::string::npos, t.served) << t.name;

    headers = {"X-JSONRPC-2.0: true"};
    if (!t.auth.empty()) headers.push_back("Authorization: " + t.auth);
    const std::string rpcBody =
        R"({"jsonrpc":"2.0","method":"notification.SayHello","params":{"Name":"jr"},"id":1})";
    HttpReply jsonrpc = httpGet(base + "/", false, headers, &rpcBody);
    EXPECT_EQ(jsonrpc.status, 200) << t.name;
    if (t.served) {
      EXPECT_THAT(jsonrpc.body, HasSubstr("Hello from notification:jr")) << t.name;
    } else {
      EXPECT_THAT(jsonrpc.body, HasSubstr(std::string(rpc::kUnauthorizedText))) << t.name;
    }
  }

  // The monitor.
  const std::string monitor = "http://127.0.0.1:" + std::to_string(port + 1000);
  const std::vector<std::string> monitorAuth = {"Authorization: Bearer mon-secret"};
  EXPECT_EQ(httpGet(monitor + "/healthz").status, 200);
  EXPECT_EQ(httpGet(monitor + "/status").status, 200);
  for (const char* path : {"/debug/vars", "/metrics", "/logs/", "/debug/pprof/"}) {
    EXPECT_EQ(httpGet(monitor + path).status, 401) << path;
    EXPECT_EQ(httpGet(monitor + path, false, {"Authorization: Bearer svc-secret"}).status, 401)
        << path;
    EXPECT_EQ(httpGet(monitor + path, false, monitorAuth).status, 200) << path;
  }
  std::vector<std::string> rebound = monitorAuth;
  rebound.push_back("Host: rebound.example:" + std::to_string(port + 1000));
  EXPECT_EQ(httpGet(monitor + "/debug/vars", false, rebound).status, 421);
  // Every refused call was counted, by door.
  const std::string metrics = httpGet(monitor + "/metrics", false, monitorAuth).body;
  for (const char* door : {"binary", "gateway", "jsonrpc"}) {
    EXPECT_THAT(metrics,
                testing::ContainsRegex(std::string("notification_calls_refused_total\\{door=\"") +
                                       door + "\"\\} 2\n"))
        << door;
  }

  // Two subscribers: one takes the push token, the other wants another.
  std::vector<std::unique_ptr<ChildProcess>> subscribers;
  const std::pair<const char*, const char*> wanted[] = {{"sub-ok", "push-secret"},
                                                        {"sub-other", "other-secret"}};
  for (const auto& [subName, pushToken] : wanted) {
    const std::string name = subName;
    std::filesystem::create_directories(work.path() / name);
    subscribers.push_back(std::make_unique<ChildProcess>(
        NF_SUBSCRIBER_BIN,
        std::vector<std::string>{"--name", name, "--registry", "127.0.0.1:8500", "--notify-addr",
                                 "tcp@" + address, "--token", "svc-secret", "--push-token",
                                 pushToken},
        work.path() / name));
    ChildProcess& sub = *subscribers.back();
    ASSERT_TRUE(eventually([&] {
      return sub.out().find("subscribed " + name) != std::string::npos;
    })) << sub.out()
        << sub.err();
  }
  rpc::client::ClientOptions options;
  options.auth = "Bearer svc-secret";
  base::Error err = postToAll(address, "to-all", options);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_TRUE(eventually([&] {
    return subscribers[0]->out().find("notification user=-1") != std::string::npos;
  })) << subscribers[0]->out();
  EXPECT_EQ(subscribers[1]->out().find("notification user="), std::string::npos)
      << subscribers[1]->out();
  // The refusing subscriber logged the refusal without the token it got.
  EXPECT_THAT(subscribers[1]->out() + subscribers[1]->err(), Not(HasSubstr("push-secret")));
  for (auto& sub : subscribers) sub->stop();

  // No token reached the service's own output.
  service.stop();
  for (const char* secret : {"svc-secret", "wrong-one", "mon-secret", "push-secret"}) {
    EXPECT_THAT(service.out() + service.err(), Not(HasSubstr(secret))) << secret;
  }
}

}  // namespace

// The monitor over HTTPS with mutual TLS, probed by Python's ssl module:
// the token still counts, a client without a certificate is refused, plain
// HTTP shares the port, and SIGHUP brings a renewed certificate to new
// handshakes while an open connection goes on. A key that does not load
// stops the start.
TEST(NotificationProcess, MonitorServesHttpsAndReloadsItsCertificateOnSighup) {
  Registry registry;
  ASSERT_TRUE(registry.up()) << registry.process.out() << registry.process.err();
  WorkDir work;
  const test_certs::Pem ca = test_certs::authority("e2e ca");
  const test_certs::Pem clientCa = test_certs::authority("e2e operators");
  const test_certs::Pem client = test_certs::signedBy(clientCa, "operator");
  const test_certs::Pem newCa = test_certs::authority("e2e renewed ca");
  const test_certs::Pem renewed = test_certs::signedBy(newCa, "monitor");
  const test_certs::Pem server = test_certs::signedBy(ca, "monitor");
  for (auto [name, text] : {std::pair{"tls/cert.pem", server.cert},
                            {"tls/key.pem", server.key},
                            {"tls/clients.pem", clientCa.cert},
                            {"probe/ca.pem", ca.cert},
                            {"probe/client.pem", client.cert},
                            {"probe/client.key", client.key},
                            {"probe/new-ca.pem", newCa.cert},
                            {"probe/renewed.pem", renewed.cert},
                            {"probe/renewed.key", renewed.key}}) {
    work.write(name, text);
  }
  work.write("serviceconf/notification.json", R"({"MonitorToken": "mon-secret",
    "TlsCertFile": "tls/cert.pem", "TlsKeyFile": "tls/key.pem",
    "TlsClientCaFile": "tls/clients.pem"})");
  ChildProcess service(NF_NOTIFICATION_BIN, {}, work.path());
  const int port = servingPort(service);
  ASSERT_NE(port, 0);

  const std::filesystem::path dir = work.path();
  WorkDir probeDir;
  ChildProcess probe(
      "/usr/bin/python3",
      {NF_TLS_PROBE, std::to_string(port + 1000), "mon-secret", dir / "probe/ca.pem",
       dir / "probe/client.pem", dir / "probe/client.key", std::to_string(service.pid()),
       dir / "probe/new-ca.pem", dir / "probe/renewed.pem", dir / "probe/renewed.key",
       dir / "tls/cert.pem", dir / "tls/key.pem"},
      probeDir.path());
  ASSERT_EQ(probe.waitExit(120s), std::optional<int>(0)) << probe.err();
  nlohmann::json seen = nlohmann::json::parse(probe.out(), nullptr, false);
  ASSERT_TRUE(seen.is_object()) << probe.out() << probe.err();
  EXPECT_EQ(seen["status"], 200);
  EXPECT_EQ(seen["metrics"], 200);
  EXPECT_EQ(seen["metrics_text"], true);
  EXPECT_EQ(seen["without_token"], 401);
  EXPECT_TRUE(seen["without_certificate"].is_string()) << seen["without_certificate"];
  EXPECT_EQ(seen["plain_healthz"], 200);
  EXPECT_EQ(seen["renewed"], 200);
  EXPECT_TRUE(seen["old_authority_after"].is_string()) << seen["old_authority_after"];
  EXPECT_EQ(seen["old_connection_after"], 200);
  EXPECT_THAT(service.err() + service.out(), HasSubstr("tls: certificate reloaded"));
  service.stop();

  // A key file that is not a key: status 1, the file named, nothing quoted.
  WorkDir broken;
  broken.write("tls/cert.pem", server.cert);
  broken.write("tls/key.pem", "-----BEGIN PRIVATE KEY-----\nnot-a-key-at-all\n");
  broken.write("serviceconf/notification.json",
               R"({"TlsCertFile": "tls/cert.pem", "TlsKeyFile": "tls/key.pem"})");
  ChildProcess refused(NF_NOTIFICATION_BIN, {}, broken.path());
  EXPECT_EQ(refused.waitExit(10s), std::optional<int>(1));
  EXPECT_THAT(refused.err(), HasSubstr("TlsKeyFile tls/key.pem"));
  EXPECT_THAT(refused.err(), Not(HasSubstr("not-a-key-at-all")));
}

// With PushTls the pushes run TLS: a subscriber whose certificate comes from
// the configured authority, for the address it registered, gets its push;
// one whose certificate the service does not trust gets nothing.
TEST(NotificationProcess, PushesOverTlsReachTrustedSubscribersOnly) {
  Registry registry;
  ASSERT_TRUE(registry.up()) << registry.process.out() << registry.process.err();
  WorkDir work;
  const test_certs::Pem ca = test_certs::authority("subscribers");
  const test_certs::Pem stranger = test_certs::authority("stranger");
  // Subscribers register this namespace's address: their certificates name it.
  const test_certs::Pem trusted = test_certs::signedBy(ca, "sub-tls", "IP:" + kHostIp);
  const test_certs::Pem untrusted = test_certs::signedBy(stranger, "sub-stranger", "IP:" + kHostIp);
  work.write("tls/subscribers.pem", ca.cert);
  for (auto [name, pem] : {std::pair{"sub-tls", &trusted}, {"sub-stranger", &untrusted}}) {
    work.write(std::string(name) + "/cert.pem", pem->cert);
    work.write(std::string(name) + "/key.pem", pem->key);
  }
  work.write("serviceconf/notification.json",
             R"({"PushTls": 1, "PushTlsCaFile": "tls/subscribers.pem"})");
  ChildProcess service(NF_NOTIFICATION_BIN, {}, work.path());
  const int port = servingPort(service);
  ASSERT_NE(port, 0);
  const std::string address = "127.0.0.1:" + std::to_string(port);

  std::vector<std::unique_ptr<ChildProcess>> subscribers;
  for (const std::string name : {"sub-tls", "sub-stranger"}) {
    const std::filesystem::path dir = work.path() / name;
    subscribers.push_back(std::make_unique<ChildProcess>(
        NF_SUBSCRIBER_BIN,
        std::vector<std::string>{"--name", name, "--registry", "127.0.0.1:8500", "--notify-addr",
                                 "tcp@" + address, "--tls-cert", dir / "cert.pem", "--tls-key",
                                 dir / "key.pem"},
        dir));
    ChildProcess& sub = *subscribers.back();
    ASSERT_TRUE(eventually([&] {
      return sub.out().find("subscribed " + name) != std::string::npos;
    })) << sub.out()
        << sub.err();
  }
  base::Error err = postToAll(address, "over-tls");
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_TRUE(eventually([&] {
    return subscribers[0]->out().find("notification user=-1") != std::string::npos;
  })) << subscribers[0]->out()
      << service.out();
  EXPECT_EQ(subscribers[1]->out().find("notification user="), std::string::npos)
      << subscribers[1]->out();
  for (auto& sub : subscribers) sub->stop();
  service.stop();
}
