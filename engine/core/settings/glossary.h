// The glossary of trading terms offered beside the settings: 23 terms, each a title and two
// or three plain sentences for a newcomer. Settings rows point into it by key (`terms`).
#pragma once

#include <array>
#include <string_view>

#include "common/text/json.h"

namespace qm::settings {

struct GlossaryTerm {
  std::string_view key;
  std::string_view title;
  std::string_view text;
};

// The terms in display order.
extern const std::array<GlossaryTerm, 23> GLOSSARY;

// The term of a key, or nullptr.
const GlossaryTerm* glossary_term(std::string_view key);

// GLOSSARY as served with the settings description: key -> {title, text}, in order.
Json glossary_json();

}  // namespace qm::settings
