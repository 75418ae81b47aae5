// Copying the installer folder into the install's staging folder, leaving out the files
// that must never reach a server (Finder's .DS_Store).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qm::desktop {

// Copies every entry of `from` into `to` (made with its parents), folders by the same rule
// and files with their content and permission bits, replacing files of the same name; a
// symbolic link is followed. Entries named ".DS_Store" are skipped at every depth. Returns
// the system's text of the first failure, which ends the copy.
std::optional<std::string> copy_tree(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace qm::desktop
