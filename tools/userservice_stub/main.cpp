// userservice_stub: stands in for the user service. Registers as
// "userservices", takes one-way UpdateUserInfo requests, counts them and
// prints a line for each.
//
//   userservice_stub [--registry HOST:PORT] [--port N] [--name NAME]
#include <fmt/format.h>

#include <atomic>
#include <string>

#include "peer_host.h"
#include "servers/micros/userservices/proto/records.h"

namespace {

// The user service answers UpdateUserInfo with nothing callers read; the
// requests it gets are one-way anyway.
struct Reply {
  std::string Data;
  int64_t RetCode = 0;
};
NF_RECORD(Reply, "proto.Reply", Data, RetCode)

class UserServiceStub {
 public:
  base::Error UpdateUserInfo(rpc::CallContext&, const userservices::proto::Request& arg, Reply&) {
    uint64_t n = ++count_;
    peers::printLine(fmt::format("UpdateUserInfo user={} count={}", arg.UserId, n));
    return {};
  }

 private:
  std::atomic<uint64_t> count_{0};
};

int usage(const std::string& why) {
  if (!why.empty()) peers::printError("userservice_stub: " + why);
  peers::printError("usage: userservice_stub [--registry HOST:PORT] [--port N] [--name NAME]");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  peers::blockStopSignals();
  peers::HostOptions host;
  host.name = "userservices";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage(a == "-h" || a == "--help" ? "" : "missing value for " + a);
    std::string v = argv[++i];
    if (a == "--registry") {
      host.registry = v;
    } else if (a == "--name") {
      host.name = v;
    } else if (a == "--port") {
      try {
        host.port = std::stoi(v);
      } catch (...) {
        return usage("--port needs a port number");
      }
      if (host.port < 0 || host.port > 65535) return usage("--port needs a port number");
    } else {
      return usage("unknown argument " + a);
    }
  }

  UserServiceStub stub;
  rpc::Service service(stub, "*main.UserServiceStub");
  service.method("UpdateUserInfo", &UserServiceStub::UpdateUserInfo);
  peers::PeerHost peer;
  if (base::Error e = peer.start(host, service)) {
    peers::printError("userservice_stub: " + e.text());
    return 1;
  }
  peers::printLine(fmt::format("serving {} on port {}", host.name, peer.port()));
  peers::waitForStopSignal();
  peer.stop();
  peers::printLine("stopped");
  return 0;
}
