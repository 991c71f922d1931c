// Subscribers as callers send them, against the built service and the
// development registry inside a private network namespace: names checked on
// every door, and the process's threads, descriptors and registry
// connections bounded whatever names come.
#include <curl/curl.h>
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "child_process.h"
#include "eventually.h"
#include "http_get.h"
#include "rpc/client/discovery.h"
#include "rpc/client/service_client.h"
#include "rpc/codec/payload.h"
#include "servers/micros/notification/proto/records.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The port here must match the --port argument given to the registry and the hex port that
// agentConnections looks for. As it is fixed, only one Deployment can run at a time in a network
// namespace.
const std::string kRegistry = "http://127.0.0.1:8500";

// The registry and one service instance, each in a directory of its own.
class Deployment {
 public:
  // Blocks until the service answers a call or the waits run out, and never throws on a slow
  // start. Tests therefore assert client() before anything else and print diagnostics() on
  // failure.
  explicit Deployment(const std::string& config) {
    std::filesystem::create_directories(dir_ / "registry");
    std::filesystem::create_directories(dir_ / "service/serviceconf");
    std::ofstream(dir_ / "service/serviceconf/notification.json") << config;
    registry_ = std::make_unique<ChildProcess>(
        NF_DEVREGISTRY_BIN, std::vector<std::string>{"--addr", "127.0.0.1", "--port", "8500"},
        dir_ / "registry");
    // Returning here leaves service_ null and port_ 0, so client() stays null and diagnostics()
    // reports that the registry did not start.
    if (!eventually([] { return httpGet(kRegistry + "/v1/status/leader").status == 200; })) return;
    service_ = std::make_unique<ChildProcess>(NF_NOTIFICATION_BIN, std::vector<std::string>{},
                                              dir_ / "service");
    eventually([&] {
      HttpReply r = httpGet(kRegistry + "/v1/kv/korvalen/notification/?keys");
      auto keys = nlohmann::json::parse(r.body, nullptr, false);
      if (r.status != 200 || !keys.is_array() || keys.empty()) return false;
      std::string key = keys[0].get<std::string>();
      port_ = std::stoi(key.substr(key.rfind(':') + 1));
      return true;
    });
    // Serving starts just after the entry is written.
    eventually([&] { return client() && hello(); });
  }
  // Takes things down in the reverse of the start order: the client, the service, then the
  // registry it talks to. The directory goes last, and the error code keeps a failed removal from
  // throwing out of the destructor.
  ~Deployment() {
    if (client_) client_->close();
    if (service_) service_->stop();
    registry_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  int port() const { return port_; }
  pid_t pid() const { return service_ ? service_->pid() : 0; }
  std::string diagnostics() const {
    return service_ ? service_->out() + service_->err() : "the registry did not start";
  }

  // Created on first use once the port is known, then kept for every later binary call. Null while
  // port_ is 0.
  rpc::client::ServiceClient* client() {
    if (!client_ && port_) {
      client_ =
          rpc::client::ServiceClient::create("notification",
                                             std::make_shared<rpc::client::FixedDiscovery>(
                                                 "tcp@127.0.0.1:" + std::to_string(port_), ""),
                                             {});
    }
    return client_.get();
  }
  // Dereferences client() unchecked, so it needs a known port; hello() and subscribe() inherit
  // that precondition.
  base::Error call(const char* method, const notification::proto::Request& request,
                   notification::proto::Response& reply) {
    return client()->call(rpc::client::CallContext::withTimeout(60s), method,
                          rpc::Payload::of(request), rpc::Payload::of(reply));
  }
  bool hello() {
    notification::proto::Response reply;
    // An Error converts to true when the call failed, hence the negation. The reply must also echo
    // the name sent, which shows that the request was decoded and not merely accepted.
    return !call("SayHello", {"e2e", 0}, reply) && reply.Data == "Hello from notification:e2e";
  }
  base::Error subscribe(const std::string& name) {
    notification::proto::Response reply;
    return call("Subscribe", {name, 0}, reply);
  }
  // Posts to user -1, on which the bulk test relies to push to all current subscribers in one
  // call. It bypasses call() to allow 120 seconds instead of 60, as one post may cover a thousand
  // names.
  base::Error broadcast() {
    notification::proto::Response reply;
    notification::proto::Request_AddNotification request{-1, 3, "x"};
    return client()->call(rpc::client::CallContext::withTimeout(120s), "AddNotification",
                          rpc::Payload::of(request), rpc::Payload::of(reply));
  }
  // A figure of the monitor's /metrics, by its whole series text
  // ("notification_subscribers"); -1 when unreadable.
  long figure(const std::string& series) const {
    // The monitor listens 1000 above the service port: 9001 is read at 10001.
    HttpReply r = httpGet("http://127.0.0.1:" + std::to_string(port_ + 1000) + "/metrics");
    std::istringstream lines(r.body);
    for (std::string line; std::getline(lines, line);) {
      // The space after the series name keeps "notification_subscribers" from matching longer
      // names that begin the same way, such as "notification_subscribers_dropped_total".
      if (line.rfind(series + " ", 0) == 0) return std::stol(line.substr(series.size() + 1));
    }
    return -1;
  }
  long subscribers() const { return figure("notification_subscribers"); }

 private:
  // Runs before the constructor body, which already needs the directory. mkdtemp replaces the X's
  // in place, so it is given a writable string.
  std::filesystem::path dir_ = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nfsubs.XXXXXX").string();
    return std::filesystem::path(mkdtemp(tmpl.data()));
  }();
  std::unique_ptr<ChildProcess> registry_;
  std::unique_ptr<ChildProcess> service_;
  std::shared_ptr<rpc::client::ServiceClient> client_;
  int port_ = 0;
};

struct GatewayReply {
  // Stays 0 when the transfer itself failed, which no HTTP reply can produce.
  long status = 0;
  std::string error;  // X-NFRPC-ErrorMessage
};

// One call through the HTTP gateway with a JSON payload.
GatewayReply gatewayCall(int port, const std::string& method, const std::string& json) {
  GatewayReply r;
  CURL* curl = curl_easy_init();
  if (!curl) return r;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/notification";
  const std::string methodHeader = "X-NFRPC-ServiceMethod: " + method;
  curl_slist* headers = curl_slist_append(nullptr, methodHeader.c_str());
  headers = curl_slist_append(headers, "X-NFRPC-SerializeType: 1");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps this pointer without copying the text, so json must outlive the perform call.
  // The explicit size below saves it from measuring the text itself.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, json.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, long(json.size()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  // Keeps a proxy set in the environment from taking the loopback request.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // Called once per header line. The unary plus turns the lambda into the plain function pointer
  // that a variadic C call needs. Header names are case-insensitive, so the prefix is lowercased
  // before comparing; the stored value keeps its leading space and line ending, so compare it by
  // substring.
  curl_easy_setopt(
      curl, CURLOPT_HEADERFUNCTION, +[](char* data, size_t size, size_t n, void* user) {
        std::string line(data, size * n);
        const std::string key = "x-nfrpc-errormessage:";
        std::string lower = line.substr(0, key.size());
        for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (lower == key) static_cast<std::string*>(user)->assign(line.substr(key.size()));
        return size * n;
      });
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r.error);
  // Without a write callback libcurl would print the body to stdout.
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
  // An HTTP 500 still counts as a completed transfer, so refusals reach status.
  if (curl_easy_perform(curl) == CURLE_OK)
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return r;
}

TEST(SubscriberNames, InvalidNamesAreRefusedOnTheBinaryDoorAndTheGateway) {
  Deployment d("{}");
  ASSERT_TRUE(d.client() && d.hello()) << d.diagnostics();
  // The explicit length 8 keeps the bytes after the NUL, which a plain literal conversion would
  // cut off.
  const std::vector<std::string> bad = {
      "gate\nforged",          "a/b", "../up", "a..b", std::string("nul\0byte", 8),
      std::string(10000, 'n'), ""};
  for (const std::string& name : bad) {
    // Escaped and cut to 20 characters, so that a newline, a NUL or the 10000-character name stays
    // readable in a failure message.
    const std::string shown = nlohmann::json(name.substr(0, 20))
                                  .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    base::Error e = d.subscribe(name);
    EXPECT_THAT(e.text(), HasSubstr("invalid subscriber name")) << "binary " << shown;
    GatewayReply g = gatewayCall(d.port(), "Subscribe", nlohmann::json{{"Name", name}}.dump());
    EXPECT_EQ(g.status, 500) << "gateway " << shown;
    EXPECT_THAT(g.error, HasSubstr("invalid subscriber name")) << "gateway " << shown;
  }
  // Seven names through two doors make 14 refusals, and none may leave a subscriber behind.
  EXPECT_EQ(d.subscribers(), 0);
  ASSERT_FALSE(d.subscribe("good-name_1.x"));
  GatewayReply g = gatewayCall(d.port(), "Subscribe", R"({"Name":"other.name"})");
  EXPECT_EQ(g.status, 200) << g.error;
  // One name came through each door, so a count of 2 shows that both feed the same subscriber
  // list.
  EXPECT_EQ(d.subscribers(), 2);
}

// Threads and open descriptors of a process, from /proc.
long threadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}
// Counts the entries of /proc/<pid>/fd, one per open descriptor. Unlike its neighbours it throws,
// rather than returning -1, when the directory cannot be opened.
long descriptorsOf(pid_t pid) {
  long n = 0;
  for ([[maybe_unused]] auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++n;
  }
  return n;
}
long rssKbOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}
// Established TCP connections to the registry agent's port 8500 from any
// process of the namespace but the agent itself (the test's own requests
// are short and finished).
long agentConnections() {
  long n = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // Skips the table's heading line.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream s(line);
      std::string slot, local, remote, state;
      s >> slot >> local >> remote >> state;
      // State 01 is ESTABLISHED and ports are in hex: 0x2134 is 8500. Matching the remote port
      // alone leaves out the agent's own end of each connection, where 8500 is the local port.
      if (state == "01" && remote.size() > 5 && remote.substr(remote.size() - 4) == "2134") ++n;
    }
  }
  return n;
}

// 5,000 distinct names, in rounds the subscriber limit allows, each round
// pushed to: nothing of the process grows with the names.
TEST(SubscriberNames, FiveThousandNamesKeepThreadsDescriptorsAndAgentConnectionsBounded) {
  Deployment d(R"({"LogLevel":"release","FileLevel":"release"})");
  ASSERT_TRUE(d.client() && d.hello()) << d.diagnostics();
  // A first round settles the pools and the registry watch.
  ASSERT_FALSE(d.subscribe("warmup"));
  // This push also drops "warmup", so the baseline below is taken with no subscribers left.
  ASSERT_FALSE(d.broadcast());
  const long threads0 = threadsOf(d.pid()), fds0 = descriptorsOf(d.pid());
  const long rss0 = rssKbOf(d.pid());
  long maxThreads = threads0, maxFds = fds0, maxAgent = agentConnections();
  constexpr int kRounds = 5, kPerRound = 1000;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kPerRound; ++i) {
      // The round is part of the name, so no name repeats and a cache keyed by name would grow
      // with each call.
      base::Error e = d.subscribe("sub-" + std::to_string(round) + "-" + std::to_string(i));
      ASSERT_FALSE(e) << round << " " << i << ": " << e.text();
    }
    // Must come before the next round: it empties the list, making room for another thousand
    // names.
    ASSERT_FALSE(d.broadcast());
    const long threads = threadsOf(d.pid()), fds = descriptorsOf(d.pid());
    const long agent = agentConnections();
    std::printf(
        "[figures] after %d names: threads %ld, descriptors %ld, agent connections %ld, "
        "RSS %ld kB\n",
        (round + 1) * kPerRound, threads, fds, agent, rssKbOf(d.pid()));
    std::fflush(stdout);
    // The bounds are checked against the highest sample, so growth that shrinks again by the end
    // still fails the test.
    maxThreads = std::max(maxThreads, threads);
    maxFds = std::max(maxFds, fds);
    maxAgent = std::max(maxAgent, agent);
    // None of them is registered: each push found no server, so each went.
    EXPECT_EQ(d.subscribers(), 0) << round;
  }
  EXPECT_TRUE(d.hello());
  // Every drop is counted by its reason.
  EXPECT_EQ(d.figure(R"(notification_subscribers_dropped_total{reason="unlisted"})"),
            kRounds * kPerRound + 1);
  // These last readings are only printed; memory is reported but has no bound.
  const long threads1 = threadsOf(d.pid()), fds1 = descriptorsOf(d.pid());
  const long rss1 = rssKbOf(d.pid());
  std::printf(
      "[figures] threads %ld -> %ld (max %ld), descriptors %ld -> %ld (max %ld), "
      "agent connections max %ld, RSS %ld kB -> %ld kB\n",
      threads0, threads1, maxThreads, fds0, fds1, maxFds, maxAgent, rss0, rss1);
  std::fflush(stdout);
  // Bounds well above what a settled instance needs, far below one thread
  // or descriptor per name.
  EXPECT_LE(maxThreads, threads0 + 16);
  EXPECT_LE(maxFds, fds0 + 32);
  // An absolute limit, unlike the two above, which allow for the settled baseline.
  EXPECT_LE(maxAgent, 8);
}

}  // namespace
