// The figures of the notifications: posts, pushes to subscribers and
// subscribers dropped. One object per service, shared by the manager, the
// methods and the outbound pushes.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "metrics/registry.h"

namespace notification::handler {

// The reasons a subscriber is dropped for; any other counts as the last.
inline constexpr std::string_view kSubscriberDropReasons[] = {"unlisted", "unreachable",
                                                              "invalid_name", "other"};

class NotificationFigures {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Push : size_t { Ok, Failed, Deadline };

  // Counted here only: no page shows them (a service built without a
  // registry, as tests build it).
  NotificationFigures();
  // Registered in `figures`; they stay readable there after this is gone.
  explicit NotificationFigures(metrics::Registry& figures);

  // A notification posted for a user who was online (or for everybody), or
  // for one who was not.
  void posted(bool accepted);
  void pushed(Push outcome, Clock::duration took);
  // A subscriber dropped from the list, by one of kSubscriberDropReasons.
  void subscriberDropped(std::string_view reason);

  struct Counts;  // what the registered families read

 private:
  std::shared_ptr<Counts> counts_;
};

}  // namespace notification::handler
