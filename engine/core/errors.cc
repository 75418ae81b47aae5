/*
 * Builds ConfigError, joining the problems into its text before the list moves.
 */
#include "engine/core/errors.h"

#include "common/text/joined.h"

namespace qm {

ConfigError::ConfigError(std::vector<std::string> problems)
    : std::runtime_error("bad config: " + text::joined(problems, "; ")),
      problems_(std::move(problems)) {}

}  // namespace qm
