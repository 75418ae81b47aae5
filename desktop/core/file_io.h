// Reading and writing whole files through the system calls, so that a failure reports the
// system's own error text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qm::desktop {

// The file's bytes, or nullopt when it cannot be opened or read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// Opens `path` with `flags` (O_CLOEXEC is added) and `mode`, gives it exactly `mode` when
// `exact_mode` (otherwise the file-creation mask applies to a new file), writes all of
// `text`, syncs it when `sync` and closes it. Answers nullopt, or the system's error text of the failed step
// (the open failure prefixed by `open_prefix`).
std::optional<std::string> write_whole_file(const std::filesystem::path& path, const std::string& text, int flags,
                                            unsigned mode, bool exact_mode = false, bool sync = false, const std::string& open_prefix = "");

}  // namespace qm::desktop
