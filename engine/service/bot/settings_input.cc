/*
 * Turns bad override maps into HTTP 400 errors: one path names the keys that have no schema row,
 * the other rewraps the ConfigError raised by merging. merged_or_400 does not look for unknown
 * keys itself.
 */
#include "engine/service/bot/settings_input.h"

#include "engine/core/errors.h"
#include "engine/core/settings/record.h"
#include "engine/core/settings/schema.h"
#include "common/text/joined.h"

namespace qm {

std::vector<std::string> unknown_settings(const Json& overrides) {
  std::vector<std::string> unknown;
  // A non-object yields an empty list, so refuse_unknown_settings lets it pass.
  if (!overrides.is_object()) return unknown;
  for (const auto& [key, value] : overrides.items())
    if (!settings::schema_row(key)) unknown.push_back(key);
  return unknown;
}

void refuse_unknown_settings(const Json& overrides) {
  const auto keys = unknown_settings(overrides);
  if (keys.empty()) return;
  throw ApiError(400, "unknown setting(s): " + text::joined(keys));
}

Json merged_or_400(const Json& overrides) {
  try {
    return settings::merged(overrides);
  } catch (const ConfigError& e) {
    throw ApiError(400, e.what());
  }
}

}  // namespace qm
