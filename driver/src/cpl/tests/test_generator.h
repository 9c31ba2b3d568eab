// Seeded generator of the differential tests: the same inputs on every run.
#pragma once

#include <cstdint>
#include <random>

namespace QXC {

class TestGenerator {
 public:
  explicit TestGenerator(uint64_t seed) : rng_(seed) {}

  int below(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
  bool chance(int percent) { return below(100) < percent; }
  uint64_t bits() { return rng_(); }
  // A value of 1 to maxBits significant bits, so that every magnitude turns up,
  // not mostly the largest.
  uint64_t magnitude(int maxBits) {
    const int width = 1 + below(maxBits);
    const uint64_t v = bits();
    return width < 64 ? v & ((uint64_t{1} << width) - 1) : v;
  }

 private:
  std::mt19937_64 rng_;
};

}  // namespace QXC
