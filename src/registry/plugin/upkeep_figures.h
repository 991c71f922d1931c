// The figures of the registry upkeep: its ticks, and the ticks in which a
// registry operation failed.
#pragma once

#include <cstdint>

#include "metrics/registry.h"

namespace registry {

class UpkeepFigures {
 public:
  // Registers the figures in `figures`, which must outlive this.
  explicit UpkeepFigures(metrics::Registry& figures);
  UpkeepFigures(const UpkeepFigures&) = delete;
  UpkeepFigures& operator=(const UpkeepFigures&) = delete;

  // One upkeep tick; `failed` when any of its registry operations failed.
  void ticked(bool failed) {
    ticks_.add();
    if (failed) failures_.add();
  }

  uint64_t ticks() const { return ticks_.value(); }
  uint64_t failures() const { return failures_.value(); }

 private:
  metrics::Counter& ticks_;
  metrics::Counter& failures_;
};

}  // namespace registry
