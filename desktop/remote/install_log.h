// install.log in the server folder: the install's progress lines and the installer's own
// output, which the page shows while an install runs. It receives the server's token, so it
// is owner-only (0600) whoever creates it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qm::desktop {

// Opens install.log for appending (created 0600 when missing, made 0600 when not), not
// following a link; the descriptor (close-on-exec), or the system's error text.
struct LogOpen {
  int fd = -1;
  std::string error;
};
LogOpen open_install_log(const std::filesystem::path& data_dir, bool truncate);

// Appends one line and "\n"; a log that cannot be opened or written is ignored.
void append_install_log(const std::filesystem::path& data_dir, const std::string& line);

}  // namespace qm::desktop
