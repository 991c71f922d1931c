/*
 * Registers the two upkeep counters and publishes them together as one JSON member, whose values
 * are read each time the callback runs.
 */
#include "registry/plugin/upkeep_figures.h"

#include <nlohmann/json.hpp>

namespace registry {

// The references are bound before the body runs, so the callback can capture the counters
// themselves.
UpkeepFigures::UpkeepFigures(metrics::Registry& figures)
    : ticks_(figures.counter("notification_registry_upkeep_ticks_total",
                             "Registry upkeep ticks (instance entries refreshed).")),
      failures_(figures.counter("notification_registry_upkeep_failures_total",
                                "Registry upkeep ticks in which a registry operation failed.")) {
  // The counters are the registry's: the member stays valid without this.
  figures.jsonMember("registry_upkeep", [&ticks = ticks_, &failures = failures_] {
    return nlohmann::json{{"ticks", ticks.value()}, {"failures", failures.value()}};
  });
}

}  // namespace registry
