// A redis-server of the test's own on 127.0.0.1 and a free port, with
// nothing saved to disk; stopped when the object goes away (or the test
// process dies).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "redis/pool.h"

namespace redis::testing {

inline int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A plain connection for looking at the server from outside the pool.
class Admin {
 public:
  Admin(int port, const std::string& password) {
    c_ = redisConnect("127.0.0.1", port);
    if (!password.empty()) run({"AUTH", password});
  }
  Admin(const Admin&) = delete;
  Admin& operator=(const Admin&) = delete;
  ~Admin() {
    if (c_) redisFree(c_);
  }
  ReplyPtr run(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const std::string& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    return ReplyPtr(static_cast<redisReply*>(
        redisCommandArgv(c_, static_cast<int>(argv.size()), argv.data(), lens.data())));
  }
  std::string text(const std::vector<std::string>& args) {
    ReplyPtr r = run(args);
    return r && r->str ? std::string(r->str, r->len) : std::string();
  }
  long long integer(const std::vector<std::string>& args) {
    ReplyPtr r = run(args);
    return r ? r->integer : -1;
  }
  // Commands of `name` the server ran since the last CONFIG RESETSTAT.
  bool ran(const std::string& name) {
    return text({"INFO", "commandstats"}).find("cmdstat_" + name + ":") != std::string::npos;
  }
  long long clients() {
    std::string list = text({"CLIENT", "LIST"});
    return std::count(list.begin(), list.end(), '\n');
  }
  // The server notices closed connections a moment later: the client count
  // once it has settled at `want`, or whatever it is after two seconds.
  long long clientsSettledAt(long long want) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    long long n = clients();
    while (n != want && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      n = clients();
    }
    return n;
  }

 private:
  redisContext* c_ = nullptr;
};

// Runs `args` (args[0] the program) as a child that dies with the test, its
// output thrown away.
inline pid_t spawnQuiet(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

inline bool answersPing(int port) {
  redisContext* c = redisConnect("127.0.0.1", port);
  bool up = c != nullptr && c->err == 0;
  if (up) {
    auto* r = static_cast<redisReply*>(redisCommand(c, "PING"));
    up = r != nullptr && r->type != REDIS_REPLY_ERROR;
    if (r) freeReplyObject(r);
  }
  if (c) redisFree(c);
  return up;
}

class RedisServer {
 public:
  // `extra`: more redis-server arguments, such as "--replicaof".
  explicit RedisServer(std::string password = "", std::vector<std::string> extra = {})
      : password_(std::move(password)), extra_(std::move(extra)) {
    port_ = freeLoopbackPort();
    std::string pattern = (std::filesystem::temp_directory_path() / "redis-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    start();
  }
  ~RedisServer() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Starts the server again on the same port after stop(); its data is gone.
  void start() {
    if (pid_ > 0) return;
    std::vector<std::string> args = {"/usr/bin/redis-server",
                                     "--port",
                                     std::to_string(port_),
                                     "--bind",
                                     "127.0.0.1",
                                     "--save",
                                     "",
                                     "--appendonly",
                                     "no",
                                     "--dir",
                                     dir_,
                                     "--daemonize",
                                     "no"};
    if (!password_.empty()) {
      args.push_back("--requirepass");
      args.push_back(password_);
    }
    args.insert(args.end(), extra_.begin(), extra_.end());
    pid_ = spawnQuiet(std::move(args));
    waitReady();
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::kill(pid_, SIGCONT);  // a paused server gets the SIGTERM only then
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Freezes the server (SIGSTOP): connections open, nothing answers.
  void pause() {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
  }
  void resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  Admin admin() const { return Admin(port_, password_); }

 private:
  void waitReady() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      redisContext* c = redisConnect("127.0.0.1", port_);
      bool up = c != nullptr && c->err == 0;
      if (c) redisFree(c);
      if (up) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "redis-server did not start on port " << port_;
  }

  std::string password_;
  std::vector<std::string> extra_;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A redis-sentinel of the test's own on 127.0.0.1 watching one primary
// under `name`, with a quorum of one and short timeouts, so that a failover
// asked for with SENTINEL FAILOVER happens within seconds.
class RedisSentinel {
 public:
  RedisSentinel(const std::string& name, int primaryPort) {
    port_ = freeLoopbackPort();
    std::string pattern = (std::filesystem::temp_directory_path() / "sentinel-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    const std::string conf = dir_ + "/sentinel.conf";
    std::ofstream(conf) << "port " << port_ << "\nbind 127.0.0.1\ndir " << dir_
                        << "\nsentinel monitor " << name << " 127.0.0.1 " << primaryPort
                        << " 1\nsentinel down-after-milliseconds " << name
                        << " 1000\nsentinel failover-timeout " << name << " 5000\n";
    pid_ = spawnQuiet({"/usr/bin/redis-sentinel", conf});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!answersPing(port_) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~RedisSentinel() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  Admin admin() const { return Admin(port_, ""); }

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace redis::testing
