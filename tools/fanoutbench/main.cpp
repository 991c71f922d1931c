// fanoutbench: times calls to the notification service, one at a time over
// one binary-protocol connection (the service client the services use
// themselves), and prints the latency percentiles on one line.
//
//   fanoutbench --addr HOST:PORT [--method SayHello|AddNotification|AddUser]
//               [--calls N] [--warmup N] [--user-id ID] [--kind K]
//               [--allow-errors]
//               [--data TEXT] [--timeout-ms N]
//
// AddNotification goes to user -1 (everybody, always accepted) with kind 3
// (no refresh of the user) unless told otherwise, so that its time is the
// push to every subscriber and nothing else.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "rpc/client/discovery.h"
#include "rpc/client/service_client.h"
#include "servers/micros/notification/proto/records.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr long long kMaxCalls = 1'000'000;

struct Options {
  std::string address;
  std::string method = "AddNotification";
  long long calls = 2000;
  long long warmup = 200;
  int64_t userId = -1;
  int64_t kind = 3;
  std::string data = "fanout";
  std::chrono::milliseconds timeout{10000};
  // Times failed calls too instead of stopping at the first (how fast a
  // service answers while what it depends on is down).
  bool allowErrors = false;
};

// One whole line per write, flushed at once, whatever the stream is.
void writeLine(std::FILE* to, const std::string& line) {
  std::fputs((line + '\n').c_str(), to);
  std::fflush(to);
}

int usage(const std::string& why) {
  if (!why.empty()) writeLine(stderr, "fanoutbench: " + why);
  writeLine(stderr,
            "usage: fanoutbench --addr HOST:PORT [--method SayHello|AddNotification|AddUser] "
            "[--calls N] [--warmup N]\n"
            "                   [--user-id ID] [--kind K] [--data TEXT] [--timeout-ms N] "
            "[--allow-errors]");
  return 2;
}

// One timed call; a call that fails or is answered wrongly ends the run.
class Caller {
 public:
  Caller(const Options& o, std::shared_ptr<rpc::client::ServiceClient> client)
      : o_(o), client_(std::move(client)) {}

  base::Error once() {
    notification::proto::Response reply;
    base::Error e;
    if (o_.method == "SayHello") {
      notification::proto::Request request{"fanout", 0};
      e = client_->call(rpc::client::CallContext::withTimeout(o_.timeout), o_.method,
                        rpc::Payload::of(request), rpc::Payload::of(reply));
      if (!e && reply.Data.empty()) return base::Error::failed("SayHello answered no greeting");
    } else if (o_.method == "AddUser") {
      notification::proto::Request request{"", o_.userId};
      e = client_->call(rpc::client::CallContext::withTimeout(o_.timeout), o_.method,
                        rpc::Payload::of(request), rpc::Payload::of(reply));
    } else {
      notification::proto::Request_AddNotification request{o_.userId, o_.kind, o_.data};
      e = client_->call(rpc::client::CallContext::withTimeout(o_.timeout), o_.method,
                        rpc::Payload::of(request), rpc::Payload::of(reply));
      if (!e && reply.RetCode != 1) {
        return base::Error::failed("AddNotification was not accepted (is the user online?)");
      }
    }
    return e;
  }

 private:
  const Options& o_;
  std::shared_ptr<rpc::client::ServiceClient> client_;
};

double percentileMicros(const std::vector<int64_t>& sortedNs, double q) {
  if (sortedNs.empty()) return 0;
  size_t i =
      std::min(sortedNs.size() - 1, static_cast<size_t>(q * static_cast<double>(sortedNs.size())));
  return static_cast<double>(sortedNs[i]) / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") return usage("");
    if (a == "--allow-errors") {
      o.allowErrors = true;
      continue;
    }
    if (i + 1 >= argc) return usage("missing value for " + a);
    std::string v = argv[++i];
    auto number = [&](long long& out, long long lo, long long hi) {
      try {
        size_t used = 0;
        out = std::stoll(v, &used);
        return used == v.size() && out >= lo && out <= hi;
      } catch (...) {
        return false;
      }
    };
    long long n = 0;
    if (a == "--addr") {
      o.address = v;
    } else if (a == "--method") {
      if (v != "SayHello" && v != "AddNotification" && v != "AddUser") {
        return usage("unknown method " + v);
      }
      o.method = v;
    } else if (a == "--calls") {
      if (!number(o.calls, 1, kMaxCalls)) return usage("--calls is 1 to 1000000");
    } else if (a == "--warmup") {
      if (!number(o.warmup, 0, kMaxCalls)) return usage("--warmup is 0 to 1000000");
    } else if (a == "--user-id") {
      if (!number(n, INT64_MIN, INT64_MAX)) return usage("--user-id needs a number");
      o.userId = n;
    } else if (a == "--kind") {
      if (!number(n, INT64_MIN, INT64_MAX)) return usage("--kind needs a number");
      o.kind = n;
    } else if (a == "--data") {
      o.data = v;
    } else if (a == "--timeout-ms") {
      if (!number(n, 1, 600'000)) return usage("--timeout-ms is 1 to 600000");
      o.timeout = std::chrono::milliseconds(n);
    } else {
      return usage("unknown argument " + a);
    }
  }
  if (o.address.empty()) return usage("--addr is required");

  auto client = rpc::client::ServiceClient::create(
      "notification", std::make_shared<rpc::client::FixedDiscovery>(o.address, ""), {});
  Caller caller(o, client);
  std::vector<int64_t> latencyNs;
  latencyNs.reserve(static_cast<size_t>(o.calls));
  long long errors = 0;
  for (long long i = 0; i < o.warmup + o.calls; ++i) {
    auto start = Clock::now();
    base::Error e = caller.once();
    if (e && o.allowErrors) {
      ++errors;
    } else if (e) {
      writeLine(stderr,
                fmt::format("fanoutbench: {} call {} failed: {}", o.method, i + 1, e.text()));
      client->close();
      return 1;
    }
    if (i >= o.warmup) {
      latencyNs.push_back(
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
    }
  }
  client->close();

  std::sort(latencyNs.begin(), latencyNs.end());
  double sum = 0;
  for (int64_t ns : latencyNs) sum += static_cast<double>(ns);
  writeLine(stdout,
            fmt::format("fanoutbench: {} calls={} p50_us={:.1f} p99_us={:.1f} mean_us={:.1f} "
                        "max_us={:.1f} errors={}",
                        o.method, latencyNs.size(), percentileMicros(latencyNs, 0.50),
                        percentileMicros(latencyNs, 0.99),
                        sum / static_cast<double>(latencyNs.size()) / 1000.0,
                        percentileMicros(latencyNs, 1.0), errors));
  return 0;
}
