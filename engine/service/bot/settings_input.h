// Settings that arrive from outside (HTTP bodies): the check every caller makes before a
// map of overrides reaches the settings record, since merged() lets unknown keys through.
#pragma once

#include <string>
#include <vector>

#include "common/text/json.h"
#include "engine/service/api_error.h"

namespace qm {

// The keys of an object of overrides that are no settings, in the object's order.
std::vector<std::string> unknown_settings(const Json& overrides);

// ApiError 400 "unknown setting(s): " and those keys joined with ", " when there are any.
void refuse_unknown_settings(const Json& overrides);

// merged() of the overrides; its refusal ("bad config: ...") as ApiError 400.
Json merged_or_400(const Json& overrides);

}  // namespace qm
