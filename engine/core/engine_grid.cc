// Engine: the grid ladder (set-up, moving up, halting) and the booking of its fills.
// Grid orders carry, besides their rung (`level`), the step and the quantity per rung of the
// ladder that placed them: a fill can then tell whether that ladder still stands, and a buy
// whose ladder is gone still gets its sell one step up.
#include <algorithm>
#include <cmath>

#include "engine/core/engine.h"
#include "common/text/number_text.h"

namespace qm {
namespace {

// A ladder as it would be laid at close c, before anything is stored.
struct LadderPlan {
  double low = 0;
  double high = 0;
  double ratio = 0;
  // Rung k of n + 1.
  double level(int64_t k) const { return low * std::pow(ratio, static_cast<double>(k)); }
  // The range holds a ladder: a bottom above zero, under the top, and finite rungs.
  bool usable() const {
    return low > 0 && low < high && std::isfinite(high) && std::isfinite(ratio) && ratio > 1;
  }
};

LadderPlan plan_range(const EngineSettings& s, double c, int64_t n) {
  LadderPlan p;
  p.low = s.grid_low != 0 ? s.grid_low : c * (1 - s.grid_auto_range_pct);
  p.high = s.grid_high != 0 ? s.grid_high : c * (1 + s.grid_auto_range_pct);
  if (p.low > 0 && p.high > p.low) p.ratio = std::pow(p.high / p.low, 1.0 / static_cast<double>(n));
  return p;
}

// The ladder's step (ratio - 1) from its range and rung count; nullopt when it has none.
// Worked out again only when the range or the rung count differ from the memo's: the same
// expression on the same values gives the same double.
std::optional<double> ladder_step(const GridLadder& g) {
  GridLadder::StepMemo& m = g.step_memo;
  if (m.set && m.low == g.low && m.high == g.high && m.rungs == g.levels.size()) return m.step;
  std::optional<double> out;
  if (g.levels.size() >= 2 && g.low > 0 && g.high > g.low) {
    double step = std::pow(g.high / g.low, 1.0 / static_cast<double>(g.levels.size() - 1)) - 1;
    if (std::isfinite(step) && step > 0) out = step;
  }
  m = {true, g.low, g.high, g.levels.size(), out};
  return out;
}

bool valid_step(std::optional<double> step) { return step && std::isfinite(*step) && *step > 0; }

// A number detail when it is finite: a saved non-finite one reads back as none.
std::optional<double> finite(std::optional<double> v) {
  return v && std::isfinite(*v) ? v : std::nullopt;
}

}  // namespace

void Engine::tell_once(std::vector<std::string>& told, std::string_view pair, int64_t t,
                       std::string_view msg) {
  if (std::find(told.begin(), told.end(), pair) != told.end()) return;
  told.emplace_back(pair);
  log(t, msg);
}

void Engine::grid_step(std::string_view pair, int64_t i, double equity) {
  const Candle& bar = candle_at(pair, i);
  grid_step_at(find_slot(pair), pair, bar, i, equity);
}

void Engine::grid_step_at(uint32_t slot, std::string_view pair, const Candle& bar, int64_t i,
                          double equity) {
  const double c = bar.c;
  auto it = find_hinted(grid_state_, pair, grid_hints_, slot);
  if (it == grid_state_.end()) {
    grid_setup(pair, i, equity);
    return;
  }
  GridLadder& g = it->second;
  if (g.stopped) return;  // a halted ladder stays halted while its record exists

  if (params.grid_follow_up && c > g.high && index().positions_of(slot).empty()) {
    // Laying the very same ladder with the very same buys again would only cancel and
    // re-place every order (live: on the exchange, on every bar above a fixed range).
    if (!paused_reason_ && grid_relay_same(pair, g, c, equity)) return;
    erase_pending_if([&](const PendingOrder& o) {
      return o.pair == pair && (o.purpose == Purpose::kGridBuy || o.purpose == Purpose::kGridSell);
    });
    grid_state_.erase(it);
    std::string msg = "GRID ";
    msg += pair;
    msg += ": price " + text::fixed(c, 2) + " is above the range — moving the ladder up";
    log(bar.t, msg);
    grid_setup(pair, i, equity);
    return;
  }

  if (params.grid_stop_below_pct > 0 && c < g.low * (1 - params.grid_stop_below_pct)) {
    g.stopped = true;
    erase_pending_if([&](const PendingOrder& o) { return o.pair == pair; });
    ids_.clear();
    for (uint32_t k : index().positions_of(slot)) ids_.push_back(positions_[k].id);
    for (int64_t id : ids_) {
      const Position* p = find_held(slot, id);
      if (!p) continue;
      PendingOrder exit{std::string(pair), closing_side(p->side), p->qty, std::nullopt,
                        Purpose::kExit, i, {}};
      exit.meta.pos_id = id;
      exit.meta.reason = EXIT_GRID_STOP;
      place(std::move(exit));
    }
    std::string msg = "GRID STOP ";
    msg += pair;
    msg += ": price " + text::fixed(c, 2) + " under range — selling inventory, grid halted";
    log(bar.t, msg);
  }
}

void Engine::grid_setup(std::string_view pair, int64_t i, double equity) {
  if (paused_reason_) return;
  const Candle& bar = candle_at(pair, i);
  const double c = bar.c;
  if (!(c > 0) || !std::isfinite(c)) return;  // no price to size the rungs with
  const int64_t n = ladder_count(params.grid_levels, "grid_levels");
  const LadderPlan plan = plan_range(params, c, n);
  if (!plan.usable()) {
    // Only possible with one end fixed (or a record that was never checked).
    std::string msg = "GRID ";
    msg += pair;
    msg += ": range " + text::fixed(plan.low, 2) + "–" + text::fixed(plan.high, 2);
    msg += plan.low > 0 ? " has its bottom at or above its top — no ladder laid"
                        : " starts at or under zero — no ladder laid";
    tell_once(grid_no_range_, pair, bar.t, msg);
    return;
  }
  double budget = params.grid_capital_usd != 0 ? params.grid_capital_usd : equity * 0.25;
  budget = std::min(budget, broker.cash * 0.98);
  const double per_rung = budget / static_cast<double>(n);
  if (!(per_rung >= ORDER_MIN_USD)) {
    std::string msg = "skip long ";
    msg += pair;
    msg += ": too small ($" + text::fixed(per_rung, 2) +
           " per grid rung — under Kraken's ~$5 minimum)";
    tell_once(grid_small_, pair, bar.t, msg);
    return;
  }
  GridLadder g;
  g.levels.reserve(static_cast<std::size_t>(n) + 1);
  for (int64_t k = 0; k <= n; ++k) g.levels.push_back(plan.level(k));
  g.qty_per_level = per_rung / c;
  g.low = plan.low;
  g.high = plan.high;
  const double step = plan.ratio - 1;
  const double net = step - 2 * params.maker_fee_pct;
  std::string msg = "GRID ";
  msg += pair;
  msg += ' ' + text::fixed(plan.low, 2) + "–" + text::fixed(plan.high, 2) + " ×" +
         std::to_string(n) + " step=" + text::percent(step, 2) +
         " net/fill=" + text::signed_percent(net, 2) + " budget=$" + text::fixed(budget, 0);
  log(bar.t, msg);
  if (net <= 0)
    log(bar.t, "WARNING grid step " + text::percent(step, 2) + " does not cover fees at this tier");
  const double qty = g.qty_per_level;
  const GridLadder& stored = grid_state_[std::string(pair)] = std::move(g);
  // Only the rungs under the set-up close buy; the rungs above are the sells' prices.
  for (int64_t k = 0; k < n; ++k) {
    const double price = stored.levels[static_cast<std::size_t>(k)];
    if (!(price < c)) continue;
    PendingOrder o{std::string(pair), OrderSide::kBuy, qty, price, Purpose::kGridBuy, i,
                   {}};
    o.meta.level = k;
    o.meta.step = step;
    o.meta.qty_per_level = qty;
    place(std::move(o));
  }
}

bool Engine::grid_relay_same(std::string_view pair, const GridLadder& present, double c,
                             double equity) {
  auto n_opt = ladder_count_of(params.grid_levels);
  if (!n_opt) return false;
  const int64_t n = *n_opt;
  const LadderPlan plan = plan_range(params, c, n);
  if (!plan.usable() || present.levels.size() != static_cast<std::size_t>(n) + 1) return false;
  double budget = params.grid_capital_usd != 0 ? params.grid_capital_usd : equity * 0.25;
  budget = std::min(budget, broker.cash * 0.98);
  const double per_rung = budget / static_cast<double>(n);
  if (!(per_rung >= ORDER_MIN_USD) || per_rung / c != present.qty_per_level) return false;
  for (int64_t k = 0; k <= n; ++k)
    if (plan.level(k) != present.levels[static_cast<std::size_t>(k)]) return false;
  // The pair's grid orders must be exactly the buys the new ladder would place: one at each
  // rung under the close, of the same quantity.
  seen_.assign(static_cast<std::size_t>(n), 0);
  int64_t wanted = 0;
  for (int64_t k = 0; k < n; ++k)
    if (present.levels[static_cast<std::size_t>(k)] < c) ++wanted;
  int64_t found = 0;
  for (std::size_t j = 0; j < pending_.size(); ++j) {
    const PendingOrder& o = pending_[j];
    if (taken(j)) continue;
    if (o.pair != pair || (o.purpose != Purpose::kGridBuy && o.purpose != Purpose::kGridSell))
      continue;
    if (o.purpose == Purpose::kGridSell) return false;
    const std::optional<int64_t> level = o.meta.level;
    if (!level || *level < 0 || *level >= n) return false;
    const auto k = static_cast<std::size_t>(*level);
    // A sent buy carries the exchange's lots; the quantity it was placed for is in its meta.
    const double qty = finite(o.meta.qty_per_level).value_or(o.qty);
    if (seen_[k] || !(present.levels[k] < c) || !at_price(o, present.levels[k]) ||
        qty != present.qty_per_level)
      return false;
    seen_[k] = 1;
    ++found;
  }
  return found == wanted;
}

bool Engine::at_price(const PendingOrder& order, double price) const {
  return order.price && (*order.price == price || *order.price == broker.sent_price(order.pair, price));
}

const GridLadder* Engine::ladder_of(const PendingOrder& order, std::optional<int64_t> level,
                                    bool sell) {
  auto it = find_hinted(grid_state_, order.pair, grid_hints_, find_slot(order.pair));
  if (it == grid_state_.end() || it->second.stopped) return nullptr;
  const GridLadder& g = it->second;
  // A rung that buys has a rung above it for its sell.
  if (!level || *level < 0 || g.levels.size() < 2 ||
      *level >= static_cast<int64_t>(g.levels.size()) - 1)
    return nullptr;
  const auto at = static_cast<std::size_t>(*level) + (sell ? 1 : 0);
  if (!at_price(order, g.levels[at])) return nullptr;
  // Orders from before the quantity was kept with them are known by their price alone.
  auto qty = finite(order.meta.qty_per_level);
  if (qty && *qty != g.qty_per_level) return nullptr;
  return &g;
}

std::optional<double> Engine::grid_order_step(const PendingOrder& order, double price) const {
  std::optional<double> step = finite(order.meta.step);
  if (valid_step(step)) return step;
  // An order without its step: the step of the pair's ladder, else of a ladder laid now.
  auto it = grid_state_.find(order.pair);
  if (it != grid_state_.end()) {
    step = ladder_step(it->second);
    if (valid_step(step)) return step;
  }
  if (auto n = ladder_count_of(params.grid_levels)) {
    LadderPlan plan = plan_range(params, price, *n);
    if (plan.usable()) return plan.ratio - 1;
  }
  return std::nullopt;
}

void Engine::on_grid_buy_fill(const PendingOrder& order, double price, bool maker, int64_t i,
                              int64_t t) {
  const std::optional<int64_t> level = order.meta.level;
  // Which ladder, and the sell's price, are settled before the booking changes anything.
  const GridLadder* g = ladder_of(order, level, false);
  std::optional<double> sell_price;
  if (g) {
    sell_price = g->levels[static_cast<std::size_t>(*level) + 1];
  } else if (auto step = grid_order_step(order, price)) {
    // Its ladder is gone, moved or halted: the sell goes one of its steps above the fill.
    sell_price = price * (1 + *step);
  }
  const std::optional<double> order_qty = finite(order.meta.qty_per_level);
  const double ladder_qty = g ? g->qty_per_level : order_qty.value_or(0);
  const double fee = broker.fee(order.qty * price, maker);
  const Position& pos = open_position(order.pair, Side::kLong, EntryEngine::kGrid, order.qty,
                                      price, t, fee, std::nullopt, std::nullopt, level);
  const int64_t id = pos.id;
  if (!sell_price || !(*sell_price > 0) || !std::isfinite(*sell_price)) {
    std::string msg = "GRID ";
    msg += order.pair;
    msg += ": no sell for the buy filled @ " + text::fixed(price, 2) + " — its ladder step is unknown";
    log(t, msg);
    return;
  }
  PendingOrder sell{order.pair, OrderSide::kSell, order.qty, sell_price, Purpose::kGridSell, i,
                    {}};
  sell.meta.level = level.value_or(-1);
  sell.meta.pos_id = id;
  if (g || order_qty) sell.meta.qty_per_level = ladder_qty;
  place(std::move(sell));
}

void Engine::on_grid_sell_fill(const PendingOrder& order, double price, bool maker, int64_t i,
                               int64_t t) {
  if (auto id = order.meta.pos_id)
    if (Position* pos = find_position(order.pair, *id))
      close_position(*pos, price, t, maker, EXIT_GRID);
  rearm_grid_rung(order, i);
}

bool Engine::rearm_grid_rung(const PendingOrder& sell, int64_t i) {
  const std::optional<int64_t> rung = sell.meta.level;
  const GridLadder* g = ladder_of(sell, rung, true);
  if (!g) return false;
  const int64_t level = *rung;
  PendingOrder buy{sell.pair, OrderSide::kBuy, g->qty_per_level,
                   g->levels[static_cast<std::size_t>(level)], Purpose::kGridBuy, i,
                   {}};
  buy.meta.level = level;
  buy.meta.step = ladder_step(*g);
  buy.meta.qty_per_level = g->qty_per_level;
  place(std::move(buy));
  return true;
}

}  // namespace qm
