// A registry's Prometheus text read back as numbers, for tests that check
// what was counted.
#pragma once

#include <map>
#include <sstream>
#include <string>

#include "metrics/registry.h"

namespace metricstest {

// Every sample line of the Prometheus text, by series (name and labels).
inline std::map<std::string, double> samples(const metrics::Registry& r) {
  std::map<std::string, double> out;
  std::istringstream lines(r.prometheus());
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("#")) continue;
    size_t space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

}  // namespace metricstest
