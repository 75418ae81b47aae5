#include "engine/core/errors.h"

namespace qm {
namespace {
std::string join_problems(const std::vector<std::string>& problems) {
  std::string out = "bad config: ";
  for (size_t i = 0; i < problems.size(); ++i) {
    if (i) out += "; ";
    out += problems[i];
  }
  return out;
}
}  // namespace

ConfigError::ConfigError(std::vector<std::string> problems)
    : std::runtime_error(join_problems(problems)), problems_(std::move(problems)) {}

}  // namespace qm
