// The per-user folders of the desktop program (home, settings folder shared with the
// engine, data folder) and its wall-clock seconds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace qm::desktop {

// HOME when it is set to valid UTF-8 text, else USERPROFILE under the same condition, else ".".
std::filesystem::path home_dir();

// home_dir()/.quillmoor, the engine's default settings folder. QUILLMOOR_HOME is never
// honoured here (the desktop removes it from every engine's environment instead).
std::filesystem::path settings_dir();

// $XDG_DATA_HOME/Quillmoor when that variable holds an absolute path, else
// home_dir()/.local/share/Quillmoor. Only names the folder; nothing is created.
std::filesystem::path desktop_data_dir();

// Whole seconds since the Unix epoch; 0 while the clock stands before it.
uint64_t unix_now();

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid_utf8(const std::string& text);

// The text with every byte that is not part of well-formed UTF-8 replaced by U+FFFD.
std::string lossy_utf8(const std::string& text);

}  // namespace qm::desktop
