/*
 * Serves random integers from one generator shared by the whole process, with one mutex held
 * around both seeding and drawing.
 */
#include "utils/random.h"

#include <mutex>
#include <random>

namespace utils {
namespace {

// A local static is built on first use, and only once even with several threads, so callers
// running during static initialization find it ready.
std::mutex& generatorLock() {
  static std::mutex m;
  return m;
}

std::mt19937_64& generator() {
  // The fixed seed gives the same sequence in every run until SeedRandom() is called.
  static std::mt19937_64 g(1);
  return g;
}

}  // namespace

void SeedRandom(uint64_t seed) {
  std::lock_guard lock(generatorLock());
  generator().seed(seed);
}

// The distribution includes both ends, hence n - 1: for n = 6 it yields 0 to 5. With n = 0 the
// range would be 0 to -1, which the distribution does not allow. The lock spans the whole draw, as
// drawing changes the generator's state.
int64_t RandomIntn(int64_t n) {
  std::lock_guard lock(generatorLock());
  return std::uniform_int_distribution<int64_t>(0, n - 1)(generator());
}

}  // namespace utils
