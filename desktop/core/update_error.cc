/*
 * Singles out the system errors that mean a place refuses writes.
 */
#include "desktop/core/update_error.h"

#include <cerrno>

namespace qm::desktop {

bool is_read_only_error(int os_error) { return os_error == EROFS || os_error == EACCES || os_error == EPERM; }

}  // namespace qm::desktop
