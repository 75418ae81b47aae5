// The permissions an exchange key needs for the bot, as the exchange's key settings name
// them, and the start refusal of a key that lacks them. The key check, the live broker and
// the service's advice all name them.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace qm {

inline constexpr std::array<std::string_view, 5> KEY_PERMISSIONS = {
    "Query (under Funds permissions)", "Query open orders & trades", "Query closed orders & trades",
    "Create & modify orders", "Cancel & close orders"};

// The five names joined with ", ".
inline std::string key_permissions_text() {
  std::string out;
  for (auto p : KEY_PERMISSIONS) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

// The start refusal of a live bot whose key cannot list its orders.
inline std::string missing_permissions() {
  return "kraken key missing permissions: it can't read its own orders — turn on " + key_permissions_text() +
         " for this key on Kraken";
}

}  // namespace qm
