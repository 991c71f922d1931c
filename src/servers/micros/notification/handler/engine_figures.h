// The figures of the state engine: times it found its shared state lost.
#pragma once

#include <cstdint>

#include "metrics/registry.h"

namespace notification::handler {

class EngineFigures {
 public:
  // Registers the figures in `figures`, which must outlive this.
  explicit EngineFigures(metrics::Registry& figures);
  EngineFigures(const EngineFigures&) = delete;
  EngineFigures& operator=(const EngineFigures&) = delete;

  // The engine found that its shared state may have been lost (and repaired
  // what this instance could).
  void stateLost() { losses_.add(); }

 private:
  metrics::Counter& losses_;
};

}  // namespace notification::handler
