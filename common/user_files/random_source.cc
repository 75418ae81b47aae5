/*
 * Fills strings with secure random bytes from OpenSSL and throws when it cannot.
 */
#include "common/user_files/random_source.h"

#include <limits>
#include <stdexcept>

#include <openssl/rand.h>

namespace qm {

std::string SystemRandom::bytes(std::size_t n) {
  std::string out(n, '\0');
  if (n == 0) return out;
  // RAND_bytes takes an int count, so a larger n is refused before the cast could change it.
  if (n > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("the system's secure random source failed");
  return out;
}

SystemRandom& SystemRandom::instance() {
  static SystemRandom r;
  return r;
}

}  // namespace qm
