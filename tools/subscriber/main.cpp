// subscriber: a sample subscriber of the notification service. Registers as
// an instance of the service NAME, serves OnNotification, subscribes and
// prints every notification it receives.
//
// A subscription is a lease: the service may drop a subscriber it could not
// reach (or lose its list with the memory engine on a restart), and nothing
// tells the subscriber. So this one subscribes again every --renew-ms
// (default 10000; 0 never), at once when its connection to the service was
// rebuilt, and every second after a renewal failed until one succeeds.
//
//   subscriber --name NAME [--registry HOST:PORT] [--notify-addr HOST:PORT]
//              [--port N] [--delay-ms N | --no-answer] [--subscribe-wait-ms N]
//              [--renew-ms N] [--token TOKEN] [--push-token TOKEN]
//              [--tls-cert FILE --tls-key FILE]
//
// --token is what the notification service requires of callers (its
// ServiceToken); --push-token is what this subscriber requires of the
// pushes it takes (the service's PushToken): a push without it is refused.
// --tls-cert and --tls-key (PEM) make it take pushes over TLS as well as
// plain TCP (the service's PushTls).
#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "peer_host.h"
#include "rpc/client/discovery.h"
#include "rpc/client/service_client.h"
#include "servers/micros/common/client_pool.h"
#include "servers/micros/notification/proto/records.h"
#include "servers/micros/notification/subscribe/client/records.h"

namespace {

struct Options {
  peers::HostOptions host;
  std::string notifyAddr;
  std::chrono::milliseconds delay{0};
  bool noAnswer = false;
  std::chrono::milliseconds subscribeWait{30000};
  std::chrono::milliseconds renew{10000};
  std::string token;
  // Where the client of a notification service found in the registry is
  // kept; main builds it.
  common::ClientPool* pool = nullptr;
};

class Subscriber {
 public:
  explicit Subscriber(const Options& o) : options_(o) {}

  base::Error OnNotification(rpc::CallContext&, const subscribe_client::Request& arg,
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
  if (o.notifyAddr.empty()) return o.pool->getClient("notification", o.host.registry);
  rpc::client::ClientOptions options;
  if (!o.token.empty()) options.auth = "Bearer " + o.token;
  return rpc::client::ServiceClient::create(
      "notification", std::make_shared<rpc::client::FixedDiscovery>(o.notifyAddr, ""), options);
}

// The notification service may start after us: try until the wait is over.
base::Error subscribe(const Options& o) {
  const auto until = std::chrono::steady_clock::now() + o.subscribeWait;
  notification::proto::Request request{o.host.name, 0};
  while (true) {
    notification::proto::Response reply;
    auto client = notificationClient(o);
    base::Error e = client->call(rpc::client::CallContext::withTimeout(std::chrono::seconds(5)),
                                 "Subscribe", rpc::Payload::of(request), rpc::Payload::of(reply));
    if (!e) return e;
    if (o.notifyAddr.empty()) {
      o.pool->removeClient("notification");
    } else {
      client->close();
    }
    if (std::chrono::steady_clock::now() >= until) return e;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// Renews the subscription until stop(): on the period, at once when the
// pooled client to the service was rebuilt (its connection closed: the
// service may have restarted), and every second after a failure.
class Renewal {
 public:
  explicit Renewal(const Options& o) : options_(o) {}
  ~Renewal() { stop(); }

  // False when the thread cannot start; the first subscription stands.
  bool start() {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      peers::printError(std::string("subscriber: no renewals: ") + e.what());
      return false;
    }
    return true;
  }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    constexpr auto kTick = std::chrono::seconds(1);
    auto due = std::chrono::steady_clock::now() + options_.renew;
    bool failed = false;
    std::shared_ptr<rpc::client::ServiceClient> seen =
        options_.notifyAddr.empty() ? notificationClient(options_) : nullptr;
    std::unique_lock lock(mutex_);
    while (!changed_.wait_for(lock, kTick, [this] { return stopping_; })) {
      lock.unlock();
      auto now = std::chrono::steady_clock::now();
      bool rebuilt = false;
      if (options_.notifyAddr.empty()) {
        auto current = notificationClient(options_);
        rebuilt = current != seen;
        seen = current;
      }
      if (failed || rebuilt || now >= due) {
        Options once = options_;
        once.subscribeWait = std::chrono::milliseconds(0);
        base::Error e = subscribe(once);
        if (bool(e) != failed) {
          peers::printLine(e ? "subscription renewal failed: " + e.text()
                             : fmt::format("subscribed {} again", options_.host.name));
        }
        failed = bool(e);
        due = now + options_.renew;
        if (options_.notifyAddr.empty()) seen = notificationClient(options_);
      }
      lock.lock();
    }
  }

  const Options& options_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::thread thread_;
};

int usage(const std::string& why) {
  if (!why.empty()) peers::printError("subscriber: " + why);
  peers::printError(
      "usage: subscriber --name NAME [--registry HOST:PORT] [--notify-addr HOST:PORT] "
      "[--port N] [--delay-ms N | --no-answer] [--subscribe-wait-ms N] [--renew-ms N] "
      "[--token TOKEN] [--push-token TOKEN] [--tls-cert FILE --tls-key FILE]");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  peers::blockStopSignals();
  Options o;
  rpc::tls::ServerFiles tlsFiles;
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
    } else if (a == "--renew-ms") {
      if (!number(n)) return usage("--renew-ms needs a number");
      o.renew = std::chrono::milliseconds(n);
    } else if (a == "--token") {
      if (!value() || v.empty()) return usage("--token needs a value");
      o.token = v;
    } else if (a == "--push-token") {
      if (!value() || v.empty()) return usage("--push-token needs a value");
      o.host.token = v;
    } else if (a == "--tls-cert") {
      if (!value() || v.empty()) return usage("--tls-cert needs a file");
      tlsFiles.certFile = v;
    } else if (a == "--tls-key") {
      if (!value() || v.empty()) return usage("--tls-key needs a file");
      tlsFiles.keyFile = v;
    } else {
      return usage("unknown argument " + a);
    }
  }
  if (o.host.name.empty()) return usage("--name is required");
  if (!tlsFiles.certFile.empty() || !tlsFiles.keyFile.empty()) {
    base::Result<std::shared_ptr<rpc::tls::ServerTls>> loaded = rpc::tls::ServerTls::load(tlsFiles);
    if (!loaded) {
      peers::printError("subscriber: " + loaded.error().text());
      return 1;
    }
    o.host.tls.tls = std::move(*loaded);
  }
  common::DiscoveryPool discoveries;
  common::ClientPool pool(discoveries);
  pool.setCallToken(o.token);
  o.pool = &pool;

  Subscriber subscriber(o);
  rpc::Service service(subscriber, "*main.Subscriber");
  // Without a hold the handler only prints its line and answers: run on the
  // thread that read the push, it costs no hand-over to a pool thread and
  // back, which was most of this process's CPU per push.
  const bool holds = o.noAnswer || o.delay.count() > 0;
  service.method("OnNotification", &Subscriber::OnNotification,
                 holds ? rpc::Blocking::May : rpc::Blocking::Never);

  peers::PeerHost host;
  if (base::Error e = host.start(o.host, service)) {
    peers::printError("subscriber: " + e.text());
    return 1;
  }
  peers::printLine(fmt::format("serving {} on port {}", o.host.name, host.port()));
  if (base::Error e = subscribe(o)) {
    peers::printError("subscriber: Subscribe failed: " + e.text());
    subscriber.release();
    host.stop();
    return 1;
  }
  peers::printLine(fmt::format("subscribed {}", o.host.name));
  Renewal renewal(o);
  if (o.renew.count() > 0) renewal.start();

  peers::waitForStopSignal();
  renewal.stop();
  subscriber.release();
  host.stop();
  peers::printLine("stopped");
  // Serving has stopped. The client pool is not torn down: the registry
  // directory's watch read cannot be cut short (up to 15 s), and a stop
  // must end the process at once.
  std::exit(0);
}
