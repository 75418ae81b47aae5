// A seeded pseudo-random generator that gives the same numbers for the same seed on every
// machine and build (xoshiro256** seeded through splitmix64), with uniform and normal
// deviates of its own making; nearby seeds give unrelated streams.
#pragma once

#include <cstdint>
#include <optional>

namespace qm {

class Rng {
 public:
  explicit Rng(uint64_t seed);
  // The next 64 random bits.
  uint64_t next();
  // Uniform in [0, 1), 53 bits.
  double uniform();
  // Normal with the given mean and standard deviation (Marsaglia's polar method; the
  // second deviate of each pair is kept for the next call).
  double normal(double mean = 0.0, double sd = 1.0);

 private:
  uint64_t s_[4];
  std::optional<double> spare_;
};

}  // namespace qm
