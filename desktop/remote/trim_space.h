// Trimming text from outside programs (the typed address, ssh's error output, the
// installer's value lines) of Unicode white space at both ends.
#pragma once

#include <string>
#include <string_view>

namespace qm::desktop {

// The text without Unicode white space (the White_Space property) at either end; bytes that
// are not well-formed UTF-8 end the trimming on their side.
std::string trim_space(std::string_view text);

}  // namespace qm::desktop
