// The Redis commands a pool's connections ran, by command name and outcome.
// Copies share the counts; a default-built object counts nothing.
//
// The name is the command's first word as the code wrote it ("GET",
// "HSET"), never something a caller sent; still, only the first
// kMaxCommandNames names get series of their own, any further one is
// counted as "other", so the series stay bounded.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "metrics/registry.h"

namespace redis {

class RedisFigures {
 public:
  static constexpr size_t kMaxCommandNames = 64;

  // Counts nothing.
  RedisFigures() = default;
  // Counts, shown in `registry`; they stay readable there after every copy
  // of this is gone.
  explicit RedisFigures(metrics::Registry& registry);

  // One command, by its name, and whether it got a reply that is not an
  // error.
  void command(std::string_view name, bool ok) const;

  struct Counts;

 private:
  std::shared_ptr<Counts> counts_;
};

}  // namespace redis
