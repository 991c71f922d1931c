// The two runs of the load generator: a bounded request load and a set of
// idle connections.
#pragma once

#include <cstdint>
#include <string>

namespace loadgen {

struct Options {
  std::string address = "127.0.0.1:7000";
  int connections = 50;
  int inflight = 1;
  uint64_t requests = 0;  // either this ...
  double duration = 0;    // ... or this bounds a load run
  int threads = 1;
  std::string service = "notification";
  std::string method = "SayHello";
  std::string argJson = R"({"Name":"gate"})";
  int idle = 0;          // idle connections to open instead of a load run
  double hold = 0;       // seconds to keep them open
  double timeout = 120;  // hard limit on any run, seconds
};

inline constexpr uint64_t kMaxRequests = 50'000'000;
inline constexpr double kMaxSeconds = 600;
inline constexpr int kMaxConnections = 20'000;
inline constexpr int kMaxInflight = 1024;

// Empty when the options are usable, else why not.
std::string validate(const Options& o);

// Both print their figures on standard output and return the exit status.
int runLoad(const Options& o);
int runIdle(const Options& o);

}  // namespace loadgen
