// The process's pseudo-random generator, seeded once at start-up.
#pragma once

#include <cstdint>

namespace utils {

void SeedRandom(uint64_t seed);

// A uniform integer in [0, n); n must be positive. Safe from any thread.
int64_t RandomIntn(int64_t n);

}  // namespace utils
