// The program's own URI scheme "quillmoor://app/...": every request is answered from the
// built-in table (never from the file system), with the content-security policy.
#pragma once

#include <webkit2/webkit2.h>

#include "desktop/gtk/embedded_pages.h"

namespace qm::desktop {

// Registers the scheme on `context` and marks it secure and CORS-enabled, so module
// scripts, fetch to the engines and localStorage work from its pages. `table` must live
// as long as the context.
void register_app_scheme(WebKitWebContext* context, const EmbeddedTable& table);

}  // namespace qm::desktop
