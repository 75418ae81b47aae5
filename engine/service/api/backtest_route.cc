/*
 * Runs one backtest from a JSON request and builds the whole answer. Settings are layered and
 * checked first, since they decide the pairs and the timeframe; then candles are made or loaded
 * into one map, the engine runs over that map, and the result is cut down to a size fit to send.
 * It all happens on the calling thread, and bad input ends it early with an ApiError or
 * ValueError. What a download adds to the candle store stays for later calls.
 */
#include "engine/service/api/backtest_route.h"

#include <cmath>
#include <string>
#include <vector>

#include "engine/core/backtest.h"
#include "engine/core/candle_store.h"
#include "engine/core/errors.h"
#include "engine/core/history.h"
#include "engine/core/report.h"
#include "engine/core/settings/money.h"
#include "engine/core/settings/presets.h"
#include "engine/core/synthetic.h"
#include "common/text/joined.h"
#include "common/text/number_text.h"
#include "engine/service/bot/settings_input.h"

namespace qm {
namespace {

// Lines of the run's events answered; the curve is thinned to BACKTEST_MAX_POINTS + 1.
constexpr size_t EVENTS_KEPT = 200;

// Null, "", {} and [] count as not given, so a form may send empty fields. 0 and false do count as
// given.
bool given(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return false;
  if (it->is_string()) return !it->get_ref<const std::string&>().empty();
  if (it->is_object() || it->is_array()) return !it->empty();
  return true;
}

// Copies top-level members only: a nested object replaces the one below it as a whole. An empty
// array or text passes as not given, while [1] is refused with 400.
void overlay(Json& onto, const Json& body, const char* key) {
  if (!given(body, key)) return;
  const Json& v = body[key];
  if (!v.is_object()) throw ApiError(400, std::string(key) + " must be a JSON object");
  for (const auto& [k, x] : v.items()) onto[k] = x;
}

// A whole number from a JSON number or text, a fraction cut toward zero (300.7 -> 300).
// nullopt when it is none.
std::optional<int64_t> whole(const Json& v) {
  if (v.is_number_integer()) {
    // Checked before the conversion, as a value above INT64_MAX would come out of get<int64_t>()
    // as a negative number.
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      return std::nullopt;
    return v.get<int64_t>();
  }
  std::optional<double> d;
  if (v.is_number_float()) d = v.get<double>();
  if (v.is_string()) d = text::parse_double(v.get<std::string>());
  // Up to 9.0e15, just under 2^53, a double holds whole numbers exactly, and the cast below stays
  // in range. Text goes this way too, so "9100000000000000" is refused although the same JSON
  // integer is accepted above.
  if (!d || !std::isfinite(*d) || std::fabs(*d) > 9.0e15) return std::nullopt;
  return static_cast<int64_t>(std::trunc(*d));
}

// Every BACKTEST_MAX_POINTS-th share of a long curve, and its last point once more.
Json thinned(const backtest::EquityCurve& curve) {
  Json out = Json::array();
  auto point = [](const std::pair<int64_t, double>& p) { return Json::array({p.first, p.second}); };
  const size_t n = curve.size();
  if (n <= static_cast<size_t>(BACKTEST_MAX_POINTS)) {
    for (const auto& p : curve) out.push_back(point(p));
    return out;
  }
  // Above 1 here, as n is larger than the limit, so the indexes rise strictly. With a step of 2.5,
  // k = 0, 1, 2, 3 picks points 0, 2, 5, 7.
  const double step = static_cast<double>(n) / static_cast<double>(BACKTEST_MAX_POINTS);
  for (int64_t k = 0; k < BACKTEST_MAX_POINTS; ++k) {
    const auto i = static_cast<size_t>(std::floor(static_cast<double>(k) * step));
    out.push_back(point(curve[std::min(i, n - 1)]));
  }
  // With a step above 1 the loop ends before the last index, so the final equity has to be added
  // here.
  out.push_back(point(curve.back()));
  return out;
}

}  // namespace

Json run_backtest(const Json& body_in, const std::filesystem::path& candle_dir,
                  OhlcSource* downloads, const Clock& clock, Market market) {
  // A body that is no object, such as null or an array, counts as empty and runs the default
  // settings on stored candles.
  const Json body = body_in.is_object() ? body_in : Json::object();

  // 1. The settings: a preset's fields, then config, then set.
  Json overrides = Json::object();
  std::optional<std::string> preset;
  if (given(body, "preset")) {
    const Json& key = body["preset"];
    const Json presets = settings::load_presets();
    // The type is tested first, since get<std::string>() throws a JSON type error on anything but
    // text and the caller would not get this 400.
    if (!key.is_string() || !presets.contains(key.get<std::string>()))
      throw ApiError(400, "unknown preset " + text::py_text(key));
    preset = key.get<std::string>();
    overrides = settings::preset_fields(presets, *preset);
  }
  // Later layers win key by key: with 4h from the preset and {"timeframe": "1h"} in set, the run
  // uses 1h.
  overlay(overrides, body, "config");
  overlay(overrides, body, "set");
  refuse_unknown_settings(overrides);
  const Json cfg = merged_or_400(overrides);
  const std::string tf = cfg["timeframe"].get<std::string>();
  // value() throws when the timeframe has no known length, so this relies on the settings having
  // passed merged_or_400().
  const int tf_min = timeframe_minutes(tf).value();
  std::vector<std::string> pairs;
  for (const Json& p : cfg["pairs"]) pairs.push_back(p.get<std::string>());

  // 2-4. The candles.
  const std::string source = body.contains("source") && body["source"].is_string()
                                 ? body["source"].get<std::string>()
                                 : "stored";
  CandleMap candles;
  Json missing = Json::array();
  std::string label;
  if (source == "synthetic") {
    const std::optional<int64_t> bars =
        body.contains("bars") && !body["bars"].is_null() ? whole(body["bars"]) : 2500;
    // The message spells out the upper limit, so it has to change together with the constant.
    if (!bars || *bars < 1 || *bars > BACKTEST_MAX_SYNTHETIC_BARS)
      throw ApiError(400, "bars must be a whole number of candles from 1 to 100,000");
    std::optional<int64_t> seed = 7;
    if (body.contains("seed") && !body["seed"].is_null()) seed = whole(body["seed"]);
    if (!seed) throw ValueError("seed must be a whole number");
    std::optional<std::string> regime;
    if (given(body, "regime")) {
      if (!body["regime"].is_string()) throw ValueError("regime must be a text");
      regime = body["regime"].get<std::string>();
    }
    uint64_t k = 0;
    for (const std::string& pair : pairs) {
      SyntheticOptions o;
      o.pair = pair;
      o.tf_min = tf_min;
      o.n = *bars;
      // Pairs get consecutive seeds, for example 7, 8, 9, because the same seed would give them
      // all identical prices. The sum is unsigned since signed overflow is undefined; INT64_MAX +
      // 1 becomes INT64_MIN.
      o.seed = static_cast<int64_t>(static_cast<uint64_t>(*seed) + k++);  // wraps
      // One regime as long as the series, so it doesn't cut the length short. An unknown kind is
      // refused by synthetic() with a ValueError.
      if (regime) o.regimes = std::vector<Regime>{{*regime, *bars}};
      candles[pair] = synthetic(clock, o);
    }
    label = "SYNTHETIC " + std::to_string(*bars) + " bars";
    if (regime) label += ", regime=" + *regime;
  } else {
    std::optional<std::string> download_failure;
    {
      // The inner block ends the store's life before the run starts; the run uses the candles held
      // in the map.
      CandleStore store(candle_dir);
      std::vector<std::string> short_pairs;
      for (const std::string& pair : pairs)
        if (static_cast<int64_t>(store.load(pair, tf_min).size()) < BACKTEST_MIN_BARS)
          short_pairs.push_back(pair);
      if (!short_pairs.empty() && downloads) {
        try {
          fetch_history(store, short_pairs, tf_min, *downloads);
        } catch (const std::exception& e) {
          // Kept rather than thrown: pairs that already have enough candles can still be tested.
          // The text is used only if no pair is left.
          download_failure = e.what();
        }
      }
      // Loads again because the download may have added candles. A pair still too short is listed
      // in missing with its count, and the run goes on with the others.
      for (const std::string& pair : pairs) {
        Candles cs = store.load(pair, tf_min);
        if (static_cast<int64_t>(cs.size()) >= BACKTEST_MIN_BARS) candles[pair] = std::move(cs);
        else missing.push_back(Json::object({{"pair", pair}, {"have", cs.size()}}));
      }
    }
    // The most specific cause comes first: a failed download, then downloads being off, then too
    // little history.
    if (candles.empty()) {
      const std::string names = text::joined(pairs);
      if (download_failure)
        throw ApiError(400, "couldn't download " + tf + " prices for " + names +
                                " from Kraken just now (" + *download_failure +
                                "). Check the internet connection and try again.");
      if (!downloads)
        throw ApiError(400, "no " + tf + " prices stored for " + names +
                                ", and this bot was started with downloads off (--no-fetch)");
      throw ApiError(400, "Kraken doesn't have enough " + tf + " history for " + names +
                              " to test (needs " + std::to_string(BACKTEST_MIN_BARS) +
                              " candles)");
    }
    int64_t span = 0;
    // Longest distance from first to last open: 721 candles of 4 hours span 720 * 14400 s, which
    // is 120 days. front() and back() rely on BACKTEST_MIN_BARS being at least 1.
    for (const auto& [pair, cs] : candles) span = std::max(span, cs.back().t - cs.front().t);
    label = std::string(market == Market::kraken ? "REAL Kraken data" : "TEST EXCHANGE data (made-up prices)") +
            ", " + text::fixed(static_cast<double>(span) / 86400.0, 0) + " days";
  }

  // 5-9. The run and its answer.
  const double started = clock.monotonic();
  const backtest::Result result = backtest::run(cfg, candles);
  const std::string report = backtest::report(preset.value_or("custom"), cfg, result, label);

  Json warnings = Json::array();
  size_t from = 0;
  // The bound is <= so that text after the last newline is looked at too; the final step sets from
  // to size() + 1 and ends the loop.
  while (from <= report.size()) {
    size_t end = report.find('\n', from);
    if (end == std::string::npos) end = report.size();
    const std::string line = report.substr(from, end - from);
    if (backtest::is_warning_line(line)) warnings.push_back(line);
    from = end + 1;
  }
  Json stats = backtest::to_json(result.stats);
  // JSON has no infinity, so an infinite profit factor is sent as null.
  if (stats.contains("profit_factor") && stats["profit_factor"].is_number_float() &&
      std::isinf(stats["profit_factor"].get<double>()))
    stats["profit_factor"] = nullptr;
  Json trades = Json::array();
  for (const Trade& t : result.trades) trades.push_back(to_json(t));
  Json events = Json::array();
  // Keeps the newest lines: of 450 events, those from index 250 on. The comparison guards the
  // unsigned subtraction, which would wrap for a shorter list.
  const size_t first_event = result.events.size() > EVENTS_KEPT ? result.events.size() - EVENTS_KEPT : 0;
  for (size_t i = first_event; i < result.events.size(); ++i) events.push_back(result.events[i]);
  Json ranges = Json::object();
  for (const auto& [pair, cs] : candles) {
    if (cs.empty()) continue;
    ranges[pair] = Json::object({{"from", cs.front().t}, {"to", cs.back().t}, {"bars", cs.size()}});
  }
  const auto be = settings::breakeven_move(cfg);

  Json out = Json::object();
  out["label"] = label;
  out["config"] = cfg;
  out["stats"] = std::move(stats);
  out["report"] = report;
  out["warnings"] = std::move(warnings);
  out["equity"] = thinned(result.equity);
  out["trades"] = std::move(trades);
  out["events"] = std::move(events);
  out["paused"] = result.paused ? Json(*result.paused) : Json(nullptr);
  out["missing"] = std::move(missing);
  out["breakeven_move"] = be ? Json(*be) : Json(nullptr);
  out["seconds"] = text::round_to(clock.monotonic() - started, 2);
  out["candles"] = std::move(ranges);
  // by_regime and holdout are left out when the run has none, whereas paused and breakeven_move
  // are always present and may be null.
  if (result.by_regime) {
    Json by = Json::object();
    for (const auto& [name, st] : *result.by_regime) by[name] = backtest::to_json(st);
    out["by_regime"] = std::move(by);
  }
  if (result.holdout) out["holdout"] = backtest::to_json(*result.holdout);
  return out;
}

}  // namespace qm
