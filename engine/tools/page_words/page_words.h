// The page's module of the engine's word lists (webui/js/engine_words.js): the exit reasons'
// labels and phrases and the settings' show rules, written from the engine's own tables so
// that the page holds no list of its own.
#pragma once

#include <string>

namespace qm {

// The whole text of the module, the same on every call.
std::string page_words_module();

}  // namespace qm
