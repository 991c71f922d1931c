// Load generator for the binary RPC protocol.
//
//   loadgen --addr 127.0.0.1:7000 [--connections 50] [--inflight 1]
//           (--requests N | --duration SECONDS) [--threads 1]
//           [--service notification] [--method SayHello] [--arg '{"Name":"gate"}']
//   loadgen --addr 127.0.0.1:7000 --idle 10000 --hold 10
//
// The first form keeps `inflight` requests outstanding on every connection
// until the request count or the duration is reached, then prints the
// throughput and latency percentiles. The second opens idle connections,
// each answered one heartbeat, holds them open and closes them.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "load_run.h"

namespace {

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "loadgen: %s\nusage: loadgen --addr HOST:PORT [--connections N] [--inflight N]\n"
               "        (--requests N | --duration S) [--threads 1|2] [--service S]\n"
               "        [--method M] [--arg JSON] [--timeout S]\n"
               "   or: loadgen --addr HOST:PORT --idle N --hold S\n",
               why);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  loadgen::Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) usage(("missing value for " + a).c_str());
    std::string v = argv[++i];
    if (a == "--addr") {
      o.address = v;
    } else if (a == "--connections") {
      o.connections = std::atoi(v.c_str());
    } else if (a == "--inflight") {
      o.inflight = std::atoi(v.c_str());
    } else if (a == "--requests") {
      o.requests = std::strtoull(v.c_str(), nullptr, 10);
    } else if (a == "--duration") {
      o.duration = std::atof(v.c_str());
    } else if (a == "--threads") {
      o.threads = std::atoi(v.c_str());
    } else if (a == "--service") {
      o.service = v;
    } else if (a == "--method") {
      o.method = v;
    } else if (a == "--arg") {
      o.argJson = v;
    } else if (a == "--idle") {
      o.idle = std::atoi(v.c_str());
    } else if (a == "--hold") {
      o.hold = std::atof(v.c_str());
    } else if (a == "--timeout") {
      o.timeout = std::atof(v.c_str());
    } else {
      usage(("unknown option " + a).c_str());
    }
  }
  if (std::string why = loadgen::validate(o); !why.empty()) usage(why.c_str());
  return o.idle > 0 ? loadgen::runIdle(o) : loadgen::runLoad(o);
}
