// The engine's routes as one table: each route's method and path, whether it may run long
// (the handler's slow-route limit) and its line in the public list at "/". Routing, the
// limit and the list all read this table, so a route is added in one place.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// One route per value; EngineRoutes answers each.
enum class RouteId {
  status, get_config, patch_config, quick, presets, apply_preset, positions, trades, equity,
  events, candles, pause, resume, tick_now, reset, backtest, get_credentials, save_credentials,
  clear_credentials, logs, shutdown,
};

struct Route {
  RouteId id;
  std::string_view method;
  std::string_view path;   // exact, or with one "{name}" part standing for any non-empty text
  bool slow;               // commands, presets, resets, backtests and key checks
  // The list line's path (with its sample query) and description; an empty shown path
  // shares the line of the route before it.
  std::string_view shown;
  std::string_view what;
};

// Every route, in the order of the public list.
std::span<const Route> routes();

// The route of a method and raw path, and the raw text that stands for its "{name}" part
// ("" for an exact path); nullopt when no route matches.
struct RouteMatch {
  const Route* route;
  std::string name;
};
std::optional<RouteMatch> match_route(std::string_view method, std::string_view path);

// The public list answered by "/": one line per listed route, the method padded to 7
// columns and the shown path to 41.
const std::vector<std::string>& route_lines();

}  // namespace qm
