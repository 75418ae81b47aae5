/*
 * Holds the engine's routes in one constant table and answers from it in two ways. A request's
 * method and path are compared with the rows in order until one fits, which also yields the text
 * at a pattern's variable part. The public list is built from the same rows on first use and then
 * kept. Nothing here changes after that, so threads need no lock.
 */
#include "engine/service/api/route_table.h"

#include <array>

namespace qm {
namespace {

// Row order matters twice: the first fitting row wins a match, and the list keeps this order. The
// resume row shows no path of its own because the pause row's line names both.
constexpr std::array ROUTE_TABLE = {
    Route{RouteId::status, "GET", "/status", false, "/status",
          "loop health, money, positions and trade counts"},
    Route{RouteId::get_config, "GET", "/config", false, "/config", "the settings with their description"},
    Route{RouteId::patch_config, "PATCH", "/config", true, "/config", "{key: value,…} change settings"},
    Route{RouteId::quick, "POST", "/config/quick", false, "/config/quick",
          "{config?, positions} Quick adjust preview, changes nothing"},
    Route{RouteId::presets, "GET", "/presets", false, "/presets", "the presets"},
    Route{RouteId::apply_preset, "POST", "/presets/{name}/apply", true, "/presets/{name}/apply",
          "{reset?} start from a preset"},
    Route{RouteId::positions, "GET", "/positions", false, "/positions", "open positions and resting orders"},
    Route{RouteId::trades, "GET", "/trades", false, "/trades?limit=50", "closed trades, newest first"},
    Route{RouteId::equity, "GET", "/equity", false, "/equity?limit=2000", "the equity curve"},
    Route{RouteId::events, "GET", "/events", false, "/events?limit=50", "the activity log, newest first"},
    Route{RouteId::candles, "GET", "/candles", false, "/candles?pair=BTC/USD&limit=500",
          "stored candles of a pair"},
    Route{RouteId::pause, "POST", "/pause", true, "/pause /resume", "stop or allow new entries"},
    Route{RouteId::resume, "POST", "/resume", true, "", ""},
    Route{RouteId::tick_now, "POST", "/tick-now", true, "/tick-now", "run a pass at once"},
    Route{RouteId::reset, "POST", "/reset", true, "/reset", "{patch?} start a fresh simulation"},
    Route{RouteId::backtest, "POST", "/backtest", true, "/backtest",
          "{preset|config, set, source, bars, regime} try settings"},
    Route{RouteId::get_credentials, "GET", "/credentials", false, "/credentials",
          "whether an exchange key is saved"},
    Route{RouteId::save_credentials, "POST", "/credentials", true, "/credentials",
          "{key, secret} check and save an exchange key"},
    Route{RouteId::clear_credentials, "DELETE", "/credentials", false, "/credentials", "forget the exchange key"},
    Route{RouteId::logs, "GET", "/logs", false, "/logs?lines=300", "the end of the log file"},
    Route{RouteId::shutdown, "POST", "/shutdown", false, "/shutdown", "stop this engine"},
};

constexpr std::string_view NAME_PART = "{name}";

// Whether path fits the pattern; the text standing for "{name}" goes to name.
bool fits(std::string_view pattern, std::string_view path, std::string& name) {
  // Only the first variable part is looked for; a second one in a pattern would be compared as
  // literal text.
  const std::size_t at = pattern.find(NAME_PART);
  if (at == std::string_view::npos) return pattern == path;
  const std::string_view head = pattern.substr(0, at);
  const std::string_view tail = pattern.substr(at + NAME_PART.size());
  // Refuses an empty name and keeps head and tail from sharing characters. "/presets/apply" has 14
  // characters against 9 + 6, yet it starts with "/presets/" and ends with "/apply"; without this
  // check the length below would wrap around.
  if (path.size() <= head.size() + tail.size()) return false;
  if (!path.starts_with(head) || !path.ends_with(tail)) return false;
  name = std::string(path.substr(head.size(), path.size() - head.size() - tail.size()));
  return true;
}

// Text already at or over the width comes back uncut, with no space after it.
std::string padded(std::string_view text, std::size_t width) {
  std::string out(text);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

}  // namespace

std::span<const Route> routes() { return ROUTE_TABLE; }

// The path must come without its query, since exact rows compare the whole text. The route pointer
// refers to the static table and stays valid; the name is a copy.
std::optional<RouteMatch> match_route(std::string_view method, std::string_view path) {
  for (const Route& r : ROUTE_TABLE) {
    std::string name;
    if (r.method == method && fits(r.path, path, name)) return RouteMatch{&r, std::move(name)};
  }
  return std::nullopt;
}

const std::vector<std::string>& route_lines() {
  // Initialised once even when several threads call first, so the returned reference stays good.
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    for (const Route& r : ROUTE_TABLE)
      if (!r.shown.empty()) out.push_back(padded(r.method, 7) + padded(r.shown, 41) + std::string(r.what));
    return out;
  }();
  return lines;
}

}  // namespace qm
