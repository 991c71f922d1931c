#include "servers/micros/notification/handler/engine_figures.h"

#include <nlohmann/json.hpp>

namespace notification::handler {

EngineFigures::EngineFigures(metrics::Registry& figures)
    : losses_(figures.counter(
          "notification_engine_state_losses_total",
          "Times the engine found its shared state may have been lost and re-asserted it.")) {
  // The counter is the registry's: the member stays valid without this.
  figures.jsonMember("engine_state_losses",
                     [&losses = losses_] { return nlohmann::json(losses.value()); });
}

}  // namespace notification::handler
