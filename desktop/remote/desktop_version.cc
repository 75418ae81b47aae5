// The build's version text, compiled in from the CMake setting QM_APP_VERSION.
#include "desktop/remote/desktop_version.h"

#ifndef QM_APP_VERSION
#define QM_APP_VERSION "0.1.0"
#endif

namespace qm::desktop {

std::string desktop_version() { return QM_APP_VERSION; }

}  // namespace qm::desktop
