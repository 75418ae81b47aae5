#include "engine/tools/backtest/backtest_tool.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <vector>

#include "engine/core/backtest.h"
#include "engine/core/candle_store.h"
#include "engine/core/errors.h"
#include "engine/core/event_lines.h"
#include "engine/core/market.h"
#include "engine/core/report.h"
#include "engine/core/settings/presets.h"
#include "engine/core/settings/record.h"
#include "engine/core/settings/schema.h"
#include "engine/core/settings/set_item.h"
#include "engine/core/synthetic.h"
#include "engine/tools/backtest/prebuilt_signals.h"
#include "common/cli.h"
#include "common/side_by_side.h"
#include "common/text/joined.h"
#include "common/text/number_text.h"

namespace qm {
namespace {

constexpr std::size_t MIN_STORED_CANDLES = 250;
constexpr const char* DATA_TOOL = "quillmoor-data";

// Two jobs at once, for the statistics and the regime split after a run.
void both_side_by_side(const std::function<void()>& first, const std::function<void()>& second) {
  side_by_side(2, [&](std::size_t k) { k == 0 ? first() : second(); });
}

// The synthetic candles of each options record, in their order. Each pair's series is its
// own seeded stream, so the pairs are made side by side on up to one thread per core; the
// first failure (in the records' order) is thrown once all are done.
std::vector<Candles> synthetic_each(const Clock& clock,
                                    const std::vector<SyntheticOptions>& options) {
  std::vector<Candles> made(options.size());
  // Every series' storage is reserved here, before the helpers start, so that they never
  // allocate: a thread's first allocation would set up a malloc arena of its own, whose
  // mappings stall the other threads' page faults. The pages are still first touched by
  // the thread that writes the candles. A reservation that fails is left to the thread,
  // which then fails the way it always has.
  for (std::size_t k = 0; k < options.size(); ++k) {
    try {
      made[k].reserve(static_cast<std::size_t>(synthetic_count(options[k])));
    } catch (const std::exception&) {
    }
  }
  side_by_side(options.size(), [&](std::size_t k) { synthetic_into(clock, options[k], made[k]); });
  return made;
}

std::string trim(const std::string& s) {
  const char* blanks = " \t\n\r\f\v";
  std::size_t b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return "";
  std::size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

// Comma-separated names, blanks trimmed; empty names are kept (validation refuses them).
Json pair_list(const std::string& text) {
  Json out = Json::array();
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    out.push_back(trim(text.substr(start, comma == std::string::npos ? comma : comma - start)));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// Pads to `width` characters (UTF-8 code points), on the right or on the left.
std::size_t chars_of(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}
std::string pad_right(const std::string& s, std::size_t width) {
  std::size_t n = chars_of(s);
  return n >= width ? s : s + std::string(width - n, ' ');
}
std::string pad_left(const std::string& s, std::size_t width) {
  std::size_t n = chars_of(s);
  return n >= width ? s : std::string(width - n, ' ') + s;
}

std::string fetch_command(const std::string& pairs, const std::string& tf) {
  return std::string(DATA_TOOL) + " fetch --pairs " + pairs + " --tf " + tf;
}

std::vector<std::string> record_pairs(const Json& cfg) {
  std::vector<std::string> out;
  for (const Json& p : cfg.at("pairs")) out.push_back(p.get<std::string>());
  return out;
}

Json read_config_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  if (in) buf << in.rdbuf();
  if (!in || in.bad()) throw ValueError("cannot read the settings file " + path);
  Json j;
  try {
    j = text::parse(buf.str());
  } catch (const Json::exception& e) {
    throw ValueError("the settings file " + path + " is not valid JSON: " + e.what());
  }
  if (!j.is_object()) throw ValueError("the settings file " + path + " must hold a JSON object");
  return j;
}

// The command line as read.
struct Options {
  std::string preset = "custom";
  bool all = false;
  std::string config;
  std::optional<std::string> pairs;
  std::optional<std::string> tf;
  std::optional<std::string> fee_tier;
  double balance = 0;
  bool futures = false;
  std::optional<double> leverage;
  std::vector<std::string> sets;
  CandleSource source;
  std::string data_dir;
  bool trades = false;
  bool events = false;
  bool event_openings = false;
  std::string json;
};

// The preset's fields with the command line's overrides laid over them, in option order.
Json overrides_for(const Json& presets, const std::string& key, const Options& o) {
  Json ov = settings::preset_fields(presets, key);
  if (!o.config.empty()) {
    Json file = read_config_file(o.config);
    for (auto it = file.begin(); it != file.end(); ++it) ov[it.key()] = it.value();
  }
  if (o.pairs) ov["pairs"] = pair_list(*o.pairs);
  if (o.tf) ov["timeframe"] = *o.tf;
  if (o.fee_tier) ov["fee_tier"] = *o.fee_tier;
  if (o.balance != 0) ov["sim_start_balance"] = o.balance;
  if (o.futures) {
    ov["market_mode"] = "futures";
    ov["leverage"] = o.leverage.value_or(2.0);
  }
  for (const std::string& item : o.sets) {
    auto [k, v] = settings::parse_set_item(item);
    ov[k] = std::move(v);
  }
  return ov;
}

// The result as the tool's file keeps it: {config, stats, by_regime (null when off), holdout
// (its two groups; empty when off), trades, equity}.
Json result_json(const Json& cfg, const backtest::Result& r) {
  Json full = backtest::to_json(r);
  Json j = Json::object();
  j["config"] = cfg;
  j["stats"] = std::move(full["stats"]);
  j["by_regime"] = full.contains("by_regime") ? std::move(full["by_regime"]) : Json(nullptr);
  Json holdout = Json::object();
  if (full.contains("holdout")) {
    holdout["in_sample"] = std::move(full["holdout"]["in_sample"]);
    holdout["out_of_sample"] = std::move(full["holdout"]["out_of_sample"]);
  }
  j["holdout"] = std::move(holdout);
  j["trades"] = std::move(full["trades"]);
  j["equity"] = std::move(full["equity"]);
  return j;
}

// What a preset's run holds until the next one starts: its candles and its results.
struct PresetRun {
  LoadedCandles loaded;
  backtest::Result result;
};

// Runs one preset and prints its report; adds its result to `results` when it ran and
// answers whether it did (false: no candles, skipped). The previous preset's run in `held`
// is freed first (before this one loads anything), and this one's is held there in its place.
bool run_preset(const Json& presets, const std::string& key, const Options& o,
                BacktestToolEnv& env, Json& results, std::unique_ptr<PresetRun>& held) {
  held.reset();
  const Json cfg = settings::merged(overrides_for(presets, key, o));
  const std::string name = presets.at(key).at("name").get<std::string>();
  const std::string tf = cfg.at("timeframe").get<std::string>();
  held = std::make_unique<PresetRun>();
  LoadedCandles& loaded = held->loaded;
  loaded = load_candles(cfg, o.source, env.clock, env.err);
  if (loaded.candles.empty()) {
    const std::vector<std::string> pairs = record_pairs(cfg);
    env.out << "═══ " << name << "  — skipped: no " << tf << " candles for " << text::joined(pairs)
            << ".\n"
            << fetch_command(text::joined(pairs, ","), tf) << "\n\n"
            << std::flush;
    return false;
  }
  const double t0 = env.clock.monotonic();
  PrebuiltSignals signals(cfg, loaded.candles);
  // The event lines are kept only when they are to be printed.
  backtest::Result& r = held->result;
  r = backtest::run(cfg, loaded.candles, signals.factory(),
                    {.keep_events = o.events, .both = both_side_by_side});
  const std::string text = backtest::report(name, cfg, r, loaded.label);
  const double seconds = env.clock.monotonic() - t0;
  env.out << text << "\n(" << text::fixed(seconds, 1) << "s)\n\n";
  if (o.trades) {
    for (const Trade& t : r.trades) env.out << trade_line(t) << "\n";
    env.out << "\n";
  }
  if (o.events) {
    for (const std::string& line : r.events) env.out << line << "\n";
    env.out << "\n";
  }
  env.out << std::flush;
  if (!o.json.empty()) results[key] = result_json(cfg, r);
  return true;
}

}  // namespace

LoadedCandles load_candles(const Json& cfg, const CandleSource& source, const Clock& clock,
                           std::ostream& err) {
  const std::string tf = cfg.at("timeframe").get<std::string>();
  const std::optional<int> minutes = timeframe_minutes(tf);
  if (!minutes) throw ValueError("unknown timeframe '" + tf + "'");
  const std::vector<std::string> pairs = record_pairs(cfg);
  LoadedCandles out;
  // Room for every pair up front: growing the map would copy every list it already holds.
  out.candles.reserve(pairs.size());
  if (source.synthetic) {
    std::vector<SyntheticOptions> options;
    uint64_t k = 0;
    for (const std::string& pair : pairs) {
      SyntheticOptions o;
      o.pair = pair;
      o.tf_min = *minutes;
      o.n = source.bars;
      o.seed = static_cast<int64_t>(static_cast<uint64_t>(source.seed) + k++);  // wraps
      if (source.regime) o.regimes = std::vector<Regime>{{*source.regime, source.bars}};
      options.push_back(std::move(o));
    }
    std::vector<Candles> made = synthetic_each(clock, options);
    for (std::size_t p = 0; p < pairs.size(); ++p)
      if (!made[p].empty()) out.candles[pairs[p]] = std::move(made[p]);
    out.label = "SYNTHETIC " + std::to_string(source.bars) + " bars";
    if (source.regime) out.label += ", regime=" + *source.regime;
    return out;
  }
  CandleStore store(source.data_dir);
  int64_t span = 0;
  for (const std::string& pair : pairs) {
    Candles cs = store.load(pair, *minutes);
    if (cs.size() < MIN_STORED_CANDLES) {
      err << "!! " << pair << " " << tf << ": only " << cs.size()
          << " candles stored, too few to test — fetch them with: " << fetch_command(pair, tf)
          << " (needs exchange access)\n";
      continue;
    }
    span = std::max(span, cs.back().t - cs.front().t);
    out.candles[pair] = std::move(cs);
  }
  out.label = "REAL Kraken data, " + text::fixed(static_cast<double>(span) / 86400.0, 0) + " days";
  return out;
}

std::string trade_line(const Trade& t) {
  return "  " + utc_minute_text(t.opened_t) + pad_right(std::string(to_text(t.side)), 5) +
         pad_right(t.pair, 8) + pad_left(text::fixed(t.entry, 2), 9) + " → " +
         pad_left(text::fixed(t.exit, 2), 9) + "  " + text::signed_percent(t.ret(), 2) + "  $" +
         pad_left(text::signed_fixed(t.pnl, 2), 8) + "  " +
         pad_left(text::fixed(t.hold_hours(), 0), 5) + "h  " + t.reason;
}

int run_backtest_tool(int argc, const char* const* argv, BacktestToolEnv& env) {
  CLI::App app("Quillmoor backtester", "quillmoor-backtest");
  Options o;
  std::vector<std::string> tf_keys, tier_keys, kinds;
  for (const auto& [key, minutes] : TIMEFRAMES) tf_keys.emplace_back(key);
  for (const auto& tier : settings::FEE_TIERS) tier_keys.emplace_back(tier.key);
  for (const auto& kind : REGIME_KINDS) kinds.emplace_back(kind.kind);
  const auto last = CLI::MultiOptionPolicy::TakeLast;
  app.add_option("--preset", o.preset, "preset key from presets.json")
      ->capture_default_str()
      ->multi_option_policy(last);
  app.add_flag("--all", o.all, "run every preset but custom");
  app.add_option("--config", o.config, "JSON file of setting overrides")->multi_option_policy(last);
  app.add_option("--pairs", o.pairs, "comma-separated pairs")->multi_option_policy(last);
  app.add_option("--tf", o.tf, "candle size")->check(cli::choice(tf_keys))->multi_option_policy(last);
  app.add_option("--fee-tier", o.fee_tier, "fee tier")
      ->check(cli::choice(tier_keys))
      ->multi_option_policy(last);
  app.add_option("--balance", o.balance, "starting balance (0: the settings' own)")
      ->check(cli::number())
      ->multi_option_policy(last);
  app.add_flag("--futures", o.futures, "futures mode (leverage from --leverage, else 2.0)");
  app.add_option("--leverage", o.leverage, "leverage with --futures")
      ->check(cli::number())
      ->multi_option_policy(last);
  app.add_option("--set", o.sets, "key=value, repeatable")
      ->allow_extra_args(false)
      ->take_all();
  app.add_flag("--synthetic", o.source.synthetic, "synthetic candles instead of the store");
  std::optional<std::string> regime;
  app.add_option("--regime", regime, "one regime for the whole synthetic series")
      ->check(cli::choice(kinds))
      ->multi_option_policy(last);
  app.add_option("--bars", o.source.bars, "synthetic series length")
      ->check(cli::whole(1, MAX_SYNTHETIC_BARS))
      ->capture_default_str()
      ->multi_option_policy(last);
  app.add_option("--seed", o.source.seed, "synthetic seed")
      ->check(cli::whole(INT64_MIN, INT64_MAX))
      ->capture_default_str()
      ->multi_option_policy(last);
  app.add_option("--data-dir", o.data_dir, "folder of candles.db")->multi_option_policy(last);
  app.add_flag("--trades", o.trades, "print every trade");
  app.add_flag("--events", o.events, "print the event lines");
  app.add_flag("--event-openings", o.event_openings, "print the opening of every kind of event line, one a line, and end");
  app.add_option("--json", o.json, "file to write the results to")->multi_option_policy(last);
  cli::add_version(app);
  if (auto status = cli::parse(app, argc, argv, env.out, env.err)) return *status;
  if (o.event_openings) {
    for (std::string_view opening : event_line_openings()) env.out << opening << "\n";
    return 0;
  }
  o.source.regime = regime;
  for (const std::string& item : o.sets)  // once, however many presets run
    if (const std::size_t eq = item.find('='); eq != std::string::npos)
      if (auto warning = settings::unknown_key_warning(item.substr(0, eq))) env.err << *warning << "\n";
  if (!o.data_dir.empty()) o.source.data_dir = o.data_dir;

  try {
    const Json presets = settings::load_presets(env.presets_file);
    std::vector<std::string> keys;
    if (o.all) {
      for (auto it = presets.begin(); it != presets.end(); ++it)
        if (it.key() != "custom") keys.push_back(it.key());
    } else {
      settings::preset_fields(presets, o.preset);  // an unknown key stops the tool here
      keys.push_back(o.preset);
    }
    Json results = Json::object();
    std::unique_ptr<PresetRun> held;
    int ran = 0;
    for (const std::string& key : keys) ran += run_preset(presets, key, o, env, results, held) ? 1 : 0;
    if (ran == 0) {
      env.err << "nothing was tested: no preset had candles to run on\n";
      return 1;
    }
    if (!o.json.empty()) {
      held.reset();  // the file's text needs room of its own
      std::ofstream file(o.json, std::ios::binary | std::ios::trunc);
      file << text::dump(results, 1) << "\n";
      file.close();
      if (!file) throw ValueError("cannot write " + o.json);
      env.out << "wrote " << o.json << "\n";
    }
    // Deliberately not freed when the process ends right after this: see ends_process.
    if (env.ends_process) (void)held.release();
  } catch (const std::exception& e) {
    env.err << e.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace qm
