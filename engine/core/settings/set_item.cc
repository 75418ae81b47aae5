/*
 * Reads one command-line override and words the warning for a key that the settings table lacks.
 * parse_set_item() chooses between JSON and text by how the value begins and does not look the key
 * up; unknown_key_warning() does that separately, measuring the key against the schema rows by
 * edit distance.
 */
#include "engine/core/settings/set_item.h"

#include <algorithm>
#include <vector>

#include "engine/core/errors.h"
#include "engine/core/settings/schema.h"

namespace qm::settings {

std::pair<std::string, Json> parse_set_item(std::string_view item) {
  const std::size_t eq = item.find('=');
  if (eq == std::string_view::npos)
    throw ValueError("--set needs key=value, got '" + std::string(item) + "'");
  std::string key(item.substr(0, eq));
  std::string value(item.substr(eq + 1));
  // The empty test has to come first, because front() needs a character. An empty value then goes
  // to the parser and is refused.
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

namespace {

// Single-letter insertions, deletions and replacements that turn a into b.
std::size_t edits_between(std::string_view a, std::string_view b) {
  // One row of the edit table is enough: after pass i, row[j] is the cost of turning the first i
  // letters of a into the first j of b.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // Saved before it is overwritten, as the next column needs the previous pass's value for its
      // replacement step.
      std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::optional<std::string> unknown_key_warning(std::string_view key) {
  if (schema_row(key)) return std::nullopt;
  std::string nearest;
  std::size_t best = SIZE_MAX;
  for (const Json& row : SCHEMA()) {
    const std::string& known = row["key"].get_ref<const std::string&>();
    std::size_t d = edits_between(key, known);
    if (d < best) {
      best = d;
      nearest = known;
    }
  }
  return "warning: --set " + std::string(key) + ": no setting has this key (nearest: " + nearest +
         "); it is kept but means nothing to the bot";
}

}  // namespace qm::settings
