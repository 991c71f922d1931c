// The development registry as a child process on 127.0.0.1 and a free port
// (or a given one, to start it again where it was), stopped with the object.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace registry::testing {

class DevRegistryProcess {
 public:
  explicit DevRegistryProcess(const char* binary, int port = 0) {
    const std::string portText = std::to_string(port);
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive a crashed test
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      ::execl(binary, binary, "--addr", "127.0.0.1", "--port", portText.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // The first line names the address: "devregistry listening on http://HOST:PORT".
    FILE* in = ::fdopen(out[0], "r");
    char line[256];
    if (in && std::fgets(line, sizeof line, in)) {
      const std::string text(line);
      const std::string scheme = "http://";
      if (size_t at = text.find(scheme); at != std::string::npos) {
        address_ = text.substr(at + scheme.size());
        while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r')) {
          address_.pop_back();
        }
      }
    }
    stdout_ = in;  // kept open so that the child's later lines have a reader
  }

  ~DevRegistryProcess() { stop(); }

  // Ends the registry and everything it held; its port refuses connections.
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (stdout_) std::fclose(stdout_);
    stdout_ = nullptr;
  }
  DevRegistryProcess(const DevRegistryProcess&) = delete;
  DevRegistryProcess& operator=(const DevRegistryProcess&) = delete;

  // "127.0.0.1:PORT", empty when the registry did not start.
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  FILE* stdout_ = nullptr;
  std::string address_;
};

}  // namespace registry::testing
