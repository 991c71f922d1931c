// The gauges of the state engine: subscribers, users online, and whether
// the engine answers. Each is read from the engine at every reading.
#pragma once

#include <functional>

#include "metrics/registry.h"

namespace notification::handler {

struct EngineReadings {
  // A NaN is a count the engine cannot read now: the gauge is left out.
  std::function<double()> subscribers;
  std::function<double()> onlineUsers;
  // 1 or 0; read after the two counts, so that it reflects their readings.
  std::function<double()> up;
};

// Registers the two counts, then a section, then "up", in `figures`, and
// returns the section: for figures that read between the counts and "up"
// (the worker pool's, whose server is built later).
metrics::Registry& addEngineGauges(metrics::Registry& figures, EngineReadings readings);

}  // namespace notification::handler
