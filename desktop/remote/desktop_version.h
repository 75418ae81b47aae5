// The desktop program's own version ("0.1.0"), set by the build (QM_APP_VERSION): what an
// install writes to app/VERSION on the server and keeps in the server record.
#pragma once

#include <string>

namespace qm::desktop {

std::string desktop_version();

}  // namespace qm::desktop
