#include "engine/core/settings/set_item.h"

#include "engine/core/errors.h"

namespace qm::settings {

std::pair<std::string, Json> parse_set_item(std::string_view item) {
  const std::size_t eq = item.find('=');
  if (eq == std::string_view::npos)
    throw ValueError("--set needs key=value, got '" + std::string(item) + "'");
  std::string key(item.substr(0, eq));
  std::string value(item.substr(eq + 1));
  const bool looks_like_json =
      value.empty() || value == "true" || value == "false" ||
      std::string_view("[{tf-.").find(value.front()) != std::string_view::npos ||
      (value.front() >= '0' && value.front() <= '9');
  if (!looks_like_json) return {std::move(key), Json(std::move(value))};
  try {
    return {std::move(key), text::parse(value)};
  } catch (const Json::exception&) {
    throw ValueError("--set " + key + ": '" + value +
                     "' is not valid JSON (a value that begins like JSON must be JSON)");
  }
}

}  // namespace qm::settings
