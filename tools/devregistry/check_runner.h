// Runs the agent's TCP checks: each probes its address on its interval (the
// first probe after a random part of one interval, so that checks registered
// together do not probe in step) and reports to the agent. Not thread-safe:
// use it from the io_context's one thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "agent.h"

namespace devreg {

class CheckRunner {
 public:
  CheckRunner(boost::asio::io_context& io, Agent& agent);
  ~CheckRunner();
  CheckRunner(const CheckRunner&) = delete;
  CheckRunner& operator=(const CheckRunner&) = delete;

  // Starts probes of checks that appeared or changed, stops those of checks
  // that went away.
  void sync();
  void stop();

 private:
  struct Probe;

  boost::asio::io_context& io_;
  Agent& agent_;
  std::map<std::string, std::shared_ptr<Probe>> probes_;
  std::mt19937_64 rng_;
};

}  // namespace devreg
