// Secure random bytes for tokens, behind a small interface so that tests can
// hand in bytes of their own.
#pragma once

#include <cstddef>
#include <string>

namespace qm {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // n random bytes. Throws std::runtime_error when the source has none to give.
  virtual std::string bytes(std::size_t n) = 0;
};

// OpenSSL's RAND_bytes.
class SystemRandom : public RandomSource {
 public:
  std::string bytes(std::size_t n) override;
  // One shared instance; RAND_bytes is safe to call from any thread.
  static SystemRandom& instance();
};

}  // namespace qm
