// The window's navigation rules.
#include "desktop/gtk/navigation.h"

#include <cctype>
#include <string>

#include "desktop/gtk/bridge.h"

namespace qm::desktop {

namespace {

std::string lower_scheme(std::string_view uri) {
  size_t colon = uri.find(':');
  if (colon == std::string_view::npos) return {};
  std::string s(uri.substr(0, colon));
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

NavigationDecision decide_navigation(std::string_view uri, bool user_gesture, std::string_view extra_allowed) {
  if (is_app_uri(uri)) return NavigationDecision::allow;
  // A plain prefix match; an empty prefix would match everything, hence the check.
  if (!extra_allowed.empty() && uri.substr(0, extra_allowed.size()) == extra_allowed) return NavigationDecision::allow;
  // From here on, a page cannot open outside programs without a user's action.
  if (!user_gesture) return NavigationDecision::refuse;
  std::string scheme = lower_scheme(uri);
  if (scheme == "https" || scheme == "http" || scheme == "mailto") return NavigationDecision::open_outside;
  return NavigationDecision::refuse;
}

}  // namespace qm::desktop
