// Error types of the trading core. Each carries what its caller needs to answer: the
// settings error its list of problems, the others a plain-English text. ValueError, shared
// by every program, is in common/errors.h (included here).
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "common/errors.h"  // ValueError

namespace qm {

// Settings that fail validation: what() is "bad config: " and the problems joined by "; ".
class ConfigError : public std::runtime_error {
 public:
  explicit ConfigError(std::vector<std::string> problems);
  const std::vector<std::string>& problems() const { return problems_; }

 private:
  std::vector<std::string> problems_;
};

// A bot that may not start as set up (no settings, no budget, no key, a key without the
// permissions it needs...): what() is the plain-English reason shown to the user.
class StartRefusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace qm
