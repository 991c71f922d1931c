// subscriber: a sample subscriber of the notification service. Registers as
// an instance of the service NAME, serves OnNotification, subscribes and
// prints every notification it receives.
//
//   subscriber --name NAME [--registry HOST:PORT] [--notify-addr HOST:PORT]
//              [--port N] [--delay-ms N | --no-answer] [--subscribe-wait-ms N]
//              [--token TOKEN] [--push-token TOKEN]
//
// --token is what the notification service requires of callers (its
// ServiceToken); --push-token is what this subscriber requires of the
// pushes it takes (the service's PushToken): a push without it is refused.
#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "peer_host.h"
#include "rpc/client/discovery.h"
#include "rpc/client/service_client.h"
#include "servers/micros/common/clientpool.h"
#include "servers/micros/notification/proto/records.h"
#include "servers/micros/notification/subscribe/client/records.h"

namespace {

struct Options {
  peers::HostOptions host;
  std::string notifyAddr;
  std::chrono::milliseconds delay{0};
  bool noAnswer = false;
  std::chrono::milliseconds subscribeWait{30000};
  std::string token;
};

class Subscriber {
 public:
  explicit Subscriber(const Options& o) : options_(o) {}

  rpc::Error OnNotification(rpc::CallContext&, const subscribe_client::Request& arg,
                            subscribe_client::Reply& reply) {
    peers::printLine(fmt::format("notification user={} data={}", arg.UserId, arg.Data));
    if (options_.noAnswer) {
      std::unique_lock lock(mutex_);
      released_.wait(lock, [this] { return stopping_; });
    } else if (options_.delay.count() > 0) {
      std::unique_lock lock(mutex_);
      released_.wait_for(lock, options_.delay, [this] { return stopping_; });
    }
    reply.Data = "ok";
    reply.RetCode = 1;
    return {};
  }

  // Lets calls held by --no-answer or --delay-ms go, so that stopping does
  // not wait for them.
  void release() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    released_.notify_all();
  }

 private:
  const Options& options_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool stopping_ = false;
};

std::shared_ptr<rpc::client::ServiceClient> notificationClient(const Options& o) {
  if (o.notifyAddr.empty()) return common::mgr().GetClient("notification", o.host.registry);
  rpc::client::ClientOptions options;
  if (!o.token.empty()) options.auth = "Bearer " + o.token;
  return rpc::client::ServiceClient::create(
      "notification", std::make_shared<rpc::client::FixedDiscovery>(o.notifyAddr, ""), options);
}

// The notification service may start after us: try until the wait is over.
rpc::Error subscribe(const Options& o) {
  const auto until = std::chrono::steady_clock::now() + o.subscribeWait;
  notification::proto::Request request{o.host.name, 0};
  while (true) {
    notification::proto::Response reply;
    auto client = notificationClient(o);
    rpc::Error e = client->call(rpc::client::CallContext::withTimeout(std::chrono::seconds(5)),
                                "Subscribe", rpc::Payload::of(request), rpc::Payload::of(reply));
    if (!e) return e;
    if (o.notifyAddr.empty()) {
      common::mgr().RemoveClient("notification");
    } else {
      client->close();
    }
    if (std::chrono::steady_clock::now() >= until) return e;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

int usage(const std::string& why) {
  if (!why.empty()) peers::printError("subscriber: " + why);
  peers::printError(
      "usage: subscriber --name NAME [--registry HOST:PORT] [--notify-addr HOST:PORT] "
      "[--port N] [--delay-ms N | --no-answer] [--subscribe-wait-ms N] [--token TOKEN] "
      "[--push-token TOKEN]");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  peers::blockStopSignals();
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string v;
    auto value = [&] {
      if (i + 1 >= argc) return false;
      v = argv[++i];
      return true;
    };
    auto number = [&](long long& out) {
      if (!value()) return false;
      try {
        out = std::stoll(v);
      } catch (...) {
        return false;
      }
      return out >= 0;
    };
    long long n = 0;
    if (a == "--name") {
      if (!value()) return usage("--name needs a value");
      o.host.name = v;
    } else if (a == "--registry") {
      if (!value()) return usage("--registry needs HOST:PORT");
      o.host.registry = v;
    } else if (a == "--notify-addr") {
      if (!value()) return usage("--notify-addr needs HOST:PORT");
      o.notifyAddr = v;
    } else if (a == "--port") {
      if (!number(n) || n > 65535) return usage("--port needs a port number");
      o.host.port = static_cast<int>(n);
    } else if (a == "--delay-ms") {
      if (!number(n)) return usage("--delay-ms needs a number");
      o.delay = std::chrono::milliseconds(n);
    } else if (a == "--no-answer") {
      o.noAnswer = true;
    } else if (a == "--subscribe-wait-ms") {
      if (!number(n)) return usage("--subscribe-wait-ms needs a number");
      o.subscribeWait = std::chrono::milliseconds(n);
    } else if (a == "--token") {
      if (!value() || v.empty()) return usage("--token needs a value");
      o.token = v;
    } else if (a == "--push-token") {
      if (!value() || v.empty()) return usage("--push-token needs a value");
      o.host.token = v;
    } else {
      return usage("unknown argument " + a);
    }
  }
  if (o.host.name.empty()) return usage("--name is required");
  common::mgr().setCallToken(o.token);

  Subscriber subscriber(o);
  rpc::Service service(subscriber, "*main.Subscriber");
  service.method("OnNotification", &Subscriber::OnNotification);

  peers::PeerHost host;
  if (rpc::Error e = host.start(o.host, service)) {
    peers::printError("subscriber: " + e.text());
    return 1;
  }
  peers::printLine(fmt::format("serving {} on port {}", o.host.name, host.port()));
  if (rpc::Error e = subscribe(o)) {
    peers::printError("subscriber: Subscribe failed: " + e.text());
    subscriber.release();
    host.stop();
    return 1;
  }
  peers::printLine(fmt::format("subscribed {}", o.host.name));

  peers::waitForStopSignal();
  subscriber.release();
  host.stop();
  peers::printLine("stopped");
  return 0;
}
