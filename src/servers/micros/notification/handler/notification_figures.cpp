/*
 * Counts posts, pushes and drops in one shared block of counters and shows them through a metrics
 * registry. The recording methods only update that block; the registered callbacks read it when
 * the registry is read, each holding a share of it. The metric families and the JSON members draw
 * on the same counters. Without a registry the counting is the same but nothing is registered.
 */
#include "servers/micros/notification/handler/notification_figures.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "metrics/histogram.h"

namespace notification::handler {

struct NotificationFigures::Counts {
  std::array<std::atomic<uint64_t>, 2> notifications{};  // accepted, offline
  metrics::Timed<3> pushes;                              // Push order
  // Sized from the reason list, so a reason added there gets its counter, its sample and its JSON
  // entry without a change here.
  std::array<std::atomic<uint64_t>, std::size(kSubscriberDropReasons)> drops{};
};

namespace {

// Indexed by the value of Push, so the order must stay Ok, Failed, Deadline.
constexpr std::array<const char*, 3> kPushNames = {"ok", "failed", "deadline"};

uint64_t load(const std::atomic<uint64_t>& a) {
  // Relaxed is enough for counters that order no other data; a reading may see one counter's
  // latest add and not yet another's.
  return a.load(std::memory_order_relaxed);
}

// The callbacks hold the counts: the registry may be read after the
// figures' owner is gone.
void registerCounts(metrics::Registry& r,
                    const std::shared_ptr<const NotificationFigures::Counts>& c);

}  // namespace

NotificationFigures::NotificationFigures() : counts_(std::make_shared<Counts>()) {}

// Delegating first makes the counts exist before the callbacks take their share of them.
NotificationFigures::NotificationFigures(metrics::Registry& figures) : NotificationFigures() {
  registerCounts(figures, counts_);
}

void NotificationFigures::posted(bool accepted) {
  counts_->notifications[accepted ? 0 : 1].fetch_add(1, std::memory_order_relaxed);
}

void NotificationFigures::pushed(Push outcome, Clock::duration took) {
  counts_->pushes.record(size_t(outcome),
                         std::chrono::duration_cast<std::chrono::nanoseconds>(took));
}

void NotificationFigures::subscriberDropped(std::string_view reason) {
  // The search stops at the last index without comparing it, so an unlisted reason counts there:
  // "unreachable" gives 1, while "unknown" runs on to 3, "other".
  size_t i = 0;
  while (i + 1 < std::size(kSubscriberDropReasons) && kSubscriberDropReasons[i] != reason) ++i;
  counts_->drops[i].fetch_add(1, std::memory_order_relaxed);
}

namespace {

void registerCounts(metrics::Registry& r,
                    const std::shared_ptr<const NotificationFigures::Counts>& c) {
  r.family("notification_notifications_total",
           "Notifications posted: accepted (user online, or everybody) or offline (dropped).",
           metrics::Type::Counter, [c](metrics::Samples& out) {
             out.add({{"outcome", "accepted"}}, load(c->notifications[0]));
             out.add({{"outcome", "offline"}}, load(c->notifications[1]));
           });
  r.family("notification_pushes_total",
           "Pushes to subscribers, by outcome: ok, failed or deadline (ran out of time).",
           metrics::Type::Counter, [c](metrics::Samples& out) {
             // The index is both the label's place in kPushNames and the outcome number that
             // pushed() recorded under.
             for (size_t o = 0; o < kPushNames.size(); ++o) {
               out.add({{"outcome", kPushNames[o]}}, c->pushes.outcome(o));
             }
           });
  r.family("notification_push_duration_seconds",
           "Time of one push to a subscriber, whatever its outcome.", metrics::Type::Histogram,
           [c](metrics::Samples& out) { out.add({}, c->pushes.histogram()); });
  r.family("notification_subscribers_dropped_total",
           "Subscribers dropped from the list, by reason.", metrics::Type::Counter,
           [c](metrics::Samples& out) {
             for (size_t i = 0; i < std::size(kSubscriberDropReasons); ++i) {
               out.add({{"reason", std::string(kSubscriberDropReasons[i])}}, load(c->drops[i]));
             }
           });
  r.jsonMember("notifications", [c] {
    return nlohmann::json{{"accepted", load(c->notifications[0])},
                          {"offline", load(c->notifications[1])}};
  });
  r.jsonMember("pushes", [c] {
    // These indexes are Push values too, so reordering the enum would swap the figures under these
    // keys.
    return nlohmann::json{{"ok", c->pushes.outcome(0)},
                          {"failed", c->pushes.outcome(1)},
                          {"deadline", c->pushes.outcome(2)},
                          {"duration", metrics::histogramJson(c->pushes.histogram())}};
  });
  r.jsonMember("subscribers_dropped", [c] {
    nlohmann::json drops = nlohmann::json::object();
    for (size_t i = 0; i < std::size(kSubscriberDropReasons); ++i) {
      drops[std::string(kSubscriberDropReasons[i])] = load(c->drops[i]);
    }
    return drops;
  });
}

}  // namespace

}  // namespace notification::handler
