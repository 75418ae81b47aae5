// What the user reads when ssh fails: its error output turned into one piece of advice
// (the key was refused, the server cannot be reached, its host key changed, ...).
#pragma once

#include <string>

namespace qm::desktop {

// The plain-language message for ssh's error output; never fails.
std::string ssh_error_message(const std::string& error_text);

}  // namespace qm::desktop
