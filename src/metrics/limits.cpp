/*
 * Process-wide counts of limit hits by site and limit, and of handler failures by site: the
 * writers add only when enabled(), the readers load one cell each.
 */
#include "metrics/limits.h"

#include <array>
#include <atomic>

#include "metrics/figures.h"

namespace metrics {

namespace {

struct LimitCounts {
  std::array<std::array<std::atomic<uint64_t>, kLimitCount>, kSiteCount> hits{};
  std::array<std::atomic<uint64_t>, kSiteCount> failures{};
};

LimitCounts& counts() {
  static LimitCounts c;
  return c;
}

}  // namespace

void limitHit(Site site, Limit limit) {
  if (!enabled()) return;
  // The enum values index the table unchecked, so kSiteCount and kLimitCount must grow with them.
  counts().hits[size_t(site)][size_t(limit)].fetch_add(1, std::memory_order_relaxed);
}

uint64_t limitHits(Site site, Limit limit) {
  return counts().hits[size_t(site)][size_t(limit)].load(std::memory_order_relaxed);
}

void handlerFailed(Site site) {
  if (!enabled()) return;
  counts().failures[size_t(site)].fetch_add(1, std::memory_order_relaxed);
}

uint64_t handlerFailures(Site site) {
  return counts().failures[size_t(site)].load(std::memory_order_relaxed);
}

}  // namespace metrics
