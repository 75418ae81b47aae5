// Error types shared by every program of ours; the trading core's own (ConfigError,
// StartRefusal) are in engine/core/errors.h.
#pragma once

#include <stdexcept>

namespace qm {

// A value that cannot be used where it arrived (a bad length, count, key or text).
class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace qm
