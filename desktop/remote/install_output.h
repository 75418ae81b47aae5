// Reading what the installer printed (install.log after the remote run): its value lines
// ("QUILLMOOR_URL=..."), its last "ERROR: " line, and the tail shown when it printed neither.
// Lines end at "\n"; a "\r" before it is not part of the line; a last line without "\n"
// counts; an output ending with "\n" has no empty line after it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qm::desktop {

// The output split into lines by the rule above.
std::vector<std::string> output_lines(const std::string& output);

// The value of the last line that starts with `key` and "=", trimmed; none without such a line.
std::optional<std::string> output_value(const std::string& output, const std::string& key);

// The rest of the last line that starts with "ERROR: ", untrimmed; none without one.
std::optional<std::string> install_error_line(const std::string& output);

// The last three lines joined with "\n", as ssh_error_message reads them.
std::string install_output_tail(const std::string& output);

}  // namespace qm::desktop
