/*
 * Hands the engine's reading callbacks to the registry as gauges, moving each out of `readings`,
 * and gives the caller a section placed between them.
 */
#include "servers/micros/notification/handler/engine_gauges.h"

#include <utility>

namespace notification::handler {

metrics::Registry& addEngineGauges(metrics::Registry& figures, EngineReadings readings) {
  figures.gauge("notification_subscribers", "Services subscribed to notifications.", "subscribers",
                std::move(readings.subscribers));
  figures.gauge("notification_online_users", "Users online now.", "online_users",
                std::move(readings.onlineUsers));
  // Taken before the last gauge is registered, so figures added to it later still come ahead of
  // that gauge.
  metrics::Registry& between = figures.section();
  figures.gauge(
      "notification_engine_up",
      "1 when the state engine answers, 0 when it does not (the counts are then left out).",
      "engine_up", std::move(readings.up));
  return between;
}

}  // namespace notification::handler
