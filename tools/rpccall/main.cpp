// rpccall: an operator's client for any method of any service.
//
//   rpccall [--registry HOST:PORT | --addr HOST:PORT] [--timeout-ms N]
//           [--oneway] [--token TOKEN | --token-file FILE] SERVICE METHOD [JSON]
//   rpccall [--registry HOST:PORT | --addr HOST:PORT] --heartbeat [SERVICE]
//   rpccall [--registry HOST:PORT] --list SERVICE
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/file_read.h"
#include "log/console.h"
#include "registry/store/registry_address.h"
#include "rpc_call.h"

namespace {

void writeWhole(int fd, std::string line) {
  line += '\n';
  nflog::writeAll(fd, line);
}

int usage(const std::string& why) {
  if (!why.empty()) writeWhole(2, "rpccall: " + why);
  writeWhole(2,
             "usage: rpccall [--registry HOST:PORT | --addr HOST:PORT] [--timeout-ms N] "
             "[--oneway] [--token TOKEN | --token-file FILE] SERVICE METHOD [JSON]\n"
             "       rpccall [--registry HOST:PORT | --addr HOST:PORT] --heartbeat [SERVICE]\n"
             "       rpccall [--registry HOST:PORT] --list SERVICE");
  return 2;
}

int fail(const base::Error& e) {
  writeWhole(2, "rpccall: " + e.text());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string registry = registry::builtinRegistryAddress();
  std::string addr;
  bool list = false;
  rpccall::Call call;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    if (a == "--registry") {
      if (!value(registry)) return usage("--registry needs HOST:PORT");
    } else if (a == "--addr") {
      if (!value(addr)) return usage("--addr needs HOST:PORT");
    } else if (a == "--timeout-ms") {
      std::string v;
      if (!value(v)) return usage("--timeout-ms needs a number");
      try {
        call.timeout = std::chrono::milliseconds(std::stoll(v));
      } catch (...) {
        return usage("--timeout-ms needs a number");
      }
      if (call.timeout.count() <= 0) return usage("--timeout-ms must be above 0");
    } else if (a == "--token") {
      if (!value(call.token) || call.token.empty()) return usage("--token needs a value");
    } else if (a == "--token-file") {
      // Keeps the token out of the process list.
      std::string path;
      if (!value(path)) return usage("--token-file needs a file");
      if (base::FileReadFailure f = base::readFile(path, call.token)) {
        return usage("--token-file " + path + ": " + std::strerror(f.err));
      }
      while (!call.token.empty() && (call.token.back() == '\n' || call.token.back() == '\r')) {
        call.token.pop_back();
      }
      if (call.token.empty()) return usage("--token-file " + path + " is empty");
    } else if (a == "--oneway") {
      call.oneway = true;
    } else if (a == "--heartbeat") {
      call.heartbeat = true;
    } else if (a == "--list") {
      list = true;
    } else if (a == "-h" || a == "--help") {
      return usage("");
    } else if (a.size() > 1 && a[0] == '-' && a[1] == '-') {
      return usage("unknown flag " + a);
    } else {
      positional.push_back(a);
    }
  }

  if (list) {
    if (positional.size() != 1) return usage("--list takes one SERVICE");
    std::vector<std::string> servers;
    if (base::Error e = rpccall::listServers(registry, positional[0], servers)) return fail(e);
    for (const auto& s : servers) writeWhole(1, s);
    return 0;
  }
  if (call.heartbeat) {
    if (positional.size() > 1) return usage("--heartbeat takes at most a SERVICE");
    if (addr.empty() && positional.empty()) return usage("--heartbeat needs --addr or a SERVICE");
  } else {
    if (positional.size() < 2 || positional.size() > 3) return usage("");
    call.method = positional[1];
    if (positional.size() == 3) call.argJson = positional[2];
  }
  if (!positional.empty()) call.service = positional[0];

  if (addr.empty()) {
    if (base::Error e = rpccall::pickServer(registry, call.service, addr)) return fail(e);
  }
  std::string reply;
  auto start = std::chrono::steady_clock::now();
  if (base::Error e = rpccall::callAt(addr, call, reply)) return fail(e);
  if (call.heartbeat) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    writeWhole(1, "heartbeat ok from " + addr + " in " + std::to_string(us) + "us");
  } else if (!call.oneway) {
    writeWhole(1, reply);
  }
  return 0;
}
