// Where the window may go: it shows only the program's own pages; ordinary web links open in
// the user's browser; everything else is refused. Decided without WebKit.
#pragma once

#include <string_view>

namespace qm::desktop {

enum class NavigationDecision {
  allow,         // load it in the window
  open_outside,  // hand it to the user's browser, keep the window where it is
  refuse,        // do nothing
};

// `user_gesture`: the user clicked a link (a script alone never opens the browser).
// `extra_allowed` is an address prefix a developer build also shows (its test pages on
// 127.0.0.1); empty in the shipped program.
NavigationDecision decide_navigation(std::string_view uri, bool user_gesture, std::string_view extra_allowed = {});

}  // namespace qm::desktop
