/*
 * Renders a backtest result and its settings as plain text. The report function gathers finished
 * lines in a list, top to bottom, and joins them at the end; the helpers above it each build one
 * line or a piece of one and keep no state. Some lines always appear, while others depend on the
 * engine, on a threshold or on whether an optional part of the result is present. Unusable
 * settings raise ValueError, so a caller gets a whole report or none.
 */
#include "engine/core/report.h"

#include <cmath>
#include <cstdint>

#include "engine/core/cfg_values.h"
#include "engine/core/errors.h"
#include "engine/core/settings/money.h"
#include "engine/core/settings/record.h"
#include "common/text/number_text.h"

namespace qm::backtest {
namespace {

// These prefixes and is_warning_line must agree on the leading sign: a prefix changed here alone
// would make its lines drop out of the warnings.
constexpr std::string_view WARN = "⚠️  ";
constexpr std::string_view PAUSE = "⏸  ";
// The comparison is strict: 29 trades draw the warning, 30 do not.
constexpr int FEW_TRADES = 30;
// Regime labels in the order the report lists them.
constexpr std::string_view REGIME_ORDER[] = {"up", "range", "down", "warmup", "unknown"};

// Counts bytes and never shortens: "12" at width 4 gains two spaces, "12345" stays as it is.
std::string pad_left(std::string s, std::size_t width) {
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

// Largest share of the account one coin's DCA cycle can hold: the first buy and every
// planned follow-up, each follow-up dca_volume_scale times the one before.
double dca_exposure(const Json& cfg) {
  const double n = cfg::number(cfg, "dca_max_safety_orders");
  // Written as a negated range so that NaN fails too. It must come before the cast below, which is
  // undefined for a double that int64_t cannot hold.
  if (!(n >= 0 && n <= 1000))
    throw ValueError("dca_max_safety_orders must be a whole number from 0 to 1000");
  // Follow-ups count from 0, so the last of n has index n - 1. With a base of 10%, a first
  // follow-up of 5% and a scale of 2, three follow-ups add 5 + 10 + 20, which makes 45%.
  return cfg::number(cfg, "dca_base_pct") +
         settings::dca_drop(cfg::number(cfg, "dca_safety_pct"),
                            cfg::number(cfg, "dca_volume_scale"), static_cast<int64_t>(n) - 1);
}

std::string header(std::string_view name, const Json& cfg, std::string_view label) {
  std::optional<double> breakeven = settings::breakeven_move(cfg);
  if (!breakeven) throw ValueError("settings lack the fees or order type of the break-even move");
  std::string s = "═══ ";
  s += name;
  s += "  [";
  s += label;
  s += "]  " + cfg::text(cfg, "entry_engine") + " @ " + cfg::text(cfg, "timeframe");
  s += "  fees " + text::percent(cfg::number(cfg, "maker_fee_pct"), 2) + "/" +
       text::percent(cfg::number(cfg, "taker_fee_pct"), 2);
  s += "  break-even/trade " + text::percent(*breakeven, 2);
  return s;
}

std::string regime_line(const OrderedMap<Stats>& by) {
  std::string parts;
  // Walks the fixed order rather than the map's own, so the line reads the same however the
  // regimes were inserted. Regimes without trades are skipped, and if none is left the line says
  // so.
  for (std::string_view label : REGIME_ORDER) {
    auto it = by.find(std::string(label));
    if (it == by.end() || it->second.trades < 1) continue;
    const Stats& s = it->second;
    if (!parts.empty()) parts += "   ";
    parts += std::string(label) + ": " + std::to_string(s.trades) + "t " +
             text::percent(s.win_rate, 0) + " $" + text::signed_fixed(s.net_pnl, 0);
  }
  return "by regime   " + (parts.empty() ? std::string("(no trades)") : parts);
}

std::string holdout_part(const Stats& s) {
  return std::to_string(s.trades) + "t  win " + text::percent(s.win_rate, 0) + "  $" +
         text::signed_fixed(s.net_pnl, 0);
}

}  // namespace

std::string fmt_pct(double v) { return text::signed_percent(v, 1); }

std::string fmt_pct(const Json& v) {
  if (text::is_number(v)) return fmt_pct(v.get<double>());
  if (v.is_string()) return v.get<std::string>();
  return text::py_text(v);
}

bool is_warning_line(std::string_view line) {
  return line.starts_with("⚠️") || line.starts_with("⏸");
}

std::string report(std::string_view name, const Json& cfg, const Result& result,
                   std::string_view label) {
  const Stats& s = result.stats;
  const std::string engine = cfg::text(cfg, "entry_engine");
  // The order of the blocks below is the order of the report.
  std::vector<std::string> lines;
  lines.push_back(header(name, cfg, label));
  // The ladder settings are read for this engine alone, so other engines do not fail over them
  // here.
  if (engine == "dca")
    lines.push_back("DCA ladder: up to " + text::percent(dca_exposure(cfg), 0) +
                    " of the account per coin, last buy " +
                    text::percent(settings::dca_cover_of(cfg), 1) + " under the first");
  if (s.trades < FEW_TRADES)
    lines.push_back(std::string(WARN) + "ONLY " + std::to_string(s.trades) +
                    " TRADES — NOT ENOUGH TO TRUST THESE NUMBERS");
  lines.push_back("trades " + pad_left(std::to_string(s.trades), 4) + "   win " +
                  text::percent(s.win_rate, 0) + "   profit factor " +
                  (std::isinf(s.profit_factor) ? std::string("∞")
                                               : text::fixed(s.profit_factor, 2)) +
                  "   max drawdown " + text::percent(s.max_drawdown, 1) + "   avg hold " +
                  text::fixed(s.avg_hold_h, 0) + "h");
  std::string ret = "return " + fmt_pct(s.ret) + "  ($" + text::fixed(s.start, 0) + " → $" +
                    text::fixed(s.end, 0) + ")   fees $" + text::fixed(s.fees, 2) + " = " +
                    text::percent(s.fees_pct_of_start, 1) + " of start";
  // Absent funding and funding of exactly 0 are treated alike and left out. Sharpe differs: it is
  // left out when absent, but a value of 0 is printed.
  const double funding = s.funding.value_or(0.0);
  if (funding != 0) ret += "   funding $" + text::signed_fixed(funding, 2);
  if (s.sharpe) ret += "   sharpe " + text::fixed(*s.sharpe, 2);
  lines.push_back(std::move(ret));
  // The floor at 0 handles a losing run: with a net of -50, fees of 61.20 are compared with 0 and
  // the warning appears. Fees equal to the profit do not trigger it.
  if (s.trades >= 1 && s.fees > std::max(s.net_pnl, 0.0))
    lines.push_back(std::string(WARN) + "the exchange made more than you did: fees exceed net profit");
  // Losses are negative, hence the absolute value. An average loss of -25 against an average win
  // of 10 gives 25 > 20, and with a win rate of 75% the line is added. Without the check on
  // avg_win, a run with no wins would compare against 0.
  if (engine != "grid" && s.avg_loss != 0 && s.avg_win != 0 &&
      std::fabs(s.avg_loss) > 2 * s.avg_win && s.win_rate > 0.6)
    lines.push_back(std::string(WARN) +
                    "high win rate, losses 2× wins — this is the mean-reversion trap the research "
                    "warned about");
  if (result.paused) lines.push_back(std::string(PAUSE) + "bot paused during test: " + *result.paused);
  // A regime map that is present but empty still gets its line, reading "(no trades)"; an absent
  // one gets none.
  if (result.by_regime) lines.push_back(regime_line(*result.by_regime));
  if (result.holdout) {
    const Holdout& h = *result.holdout;
    lines.push_back("first 75%   " + holdout_part(h.in_sample) + "     LAST 25% (held out)   " +
                    holdout_part(h.out_of_sample));
    // The trade count matters because a quarter without trades has a net of 0, which would pass
    // the <= 0 test and be taken for a lost profit.
    if (h.in_sample.net_pnl > 0 && h.out_of_sample.net_pnl <= 0 && h.out_of_sample.trades > 0)
      lines.push_back(std::string(WARN) +
                      "profitable early, not in the held-out quarter — classic in-sample flattery");
  }
  std::string out;
  for (const std::string& line : lines) {
    // The header is never empty, so this puts a line feed between lines and none at the start or
    // end.
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

}  // namespace qm::backtest
