/*
 * Turns what the exchange reports into changes of the engine's books, and price touches into
 * orders. A reported fill enters live_fill, which takes the order off the pending list, hands the
 * exchange's fee to the broker through next_fee, and then closes a position or opens one through
 * the base engine. Last prices enter watch_prices, which moves trails and queues a market exit at
 * a target; that exit is booked only when its own fill comes back through live_fill. Bar indexes
 * and log times come from the pair's newest candle, with the wall clock as fallback.
 */
#include "engine/service/live/live_engine.h"

#include <algorithm>
#include <cmath>

#include "common/text/number_text.h"
#include "engine/core/exit_reasons.h"

namespace qm {
namespace {

bool closes_position(Purpose p) {
  return p == Purpose::kExit || p == Purpose::kProtect || p == Purpose::kGridSell;
}

}  // namespace

// The quantity is passed apart from the order because the amount filled or rounded can differ from
// o.qty.
std::string order_words(const PendingOrder& o, double qty) {
  std::string s(to_text(o.purpose));
  s += ' ';
  s += to_text(o.side);
  s += ' ';
  s += text::repr(qty);
  s += ' ';
  s += o.pair;
  return s;
}

LiveEngine::LiveEngine(const Json& cfg, LiveBroker& broker, const CandleMap& candles,
                       SignalFactory make_signals, const Clock* wall)
    : Engine(cfg, broker, candles, std::move(make_signals)),
      live_(broker),
      wall_(wall ? wall : &SystemClock::instance()) {}

int64_t LiveEngine::last_index(std::string_view pair) const {
  for (const auto& [p, cs] : candles)
    if (p == pair) return static_cast<int64_t>(cs.size()) - 1;
  // An empty window also gives -1 above, so live_fill needs one test for both cases.
  return -1;
}

int64_t LiveEngine::newest_time(std::string_view pair) const {
  for (const auto& [p, cs] : candles)
    if (p == pair && !cs.empty()) return cs.back().t;
  return whole_seconds(*wall_);
}

void LiveEngine::place(PendingOrder order) {
  // Only entries are held back; exits, grid orders and DCA buys queued during a replay go on to
  // the base.
  if (replaying && order.purpose == Purpose::kEntry) {
    std::string msg = "skip stale ";
    msg += to_text(order.side);
    msg += " entry " + order.pair + " (bar closed while the bot was off)";
    log(newest_time(order.pair), msg);
    return;
  }
  Engine::place(std::move(order));
}

void LiveEngine::check_exits_intrabar(Position& pos, const Candle& bar, int64_t) {
  update_trail(pos, bar.h, bar.l);
}

void LiveEngine::live_fill(const PendingOrder& order, double price, double qty, double fee) {
  // An order no longer pending is still booked; there is just nothing to remove.
  auto it = std::find(pending().begin(), pending().end(), order);
  PendingOrder o = order;  // the caller's order may be the one erased here
  if (it != pending().end()) remove_pending_at(static_cast<std::size_t>(it - pending().begin()));
  const int64_t i = last_index(o.pair);
  const int64_t t = newest_time(o.pair);
  // Must be set before the booking that charges it. Each path below that books nothing resets it,
  // or the fee would fall on the next booking.
  live_.next_fee = fee;

  if (closes_position(o.purpose)) {
    std::optional<int64_t> pos_id = o.meta.pos_id;
    Position* pos = pos_id ? find_position(*pos_id) : nullptr;
    if (!pos) {
      live_.next_fee.reset();
      log(t, "NEEDS ATTENTION: " + order_words(o, qty) +
                 " filled for a position the bot no longer holds");
      return;
    }
    double q = std::min(qty, pos->qty);
    // With 0.3001 held and 0.3 filled, a rest of 0.0001 under the pair's minimum could not be
    // sold, so all 0.3001 is closed.
    if (live_.is_dust(o.pair, pos->qty - q)) q = pos->qty;
    std::string reason;
    if (o.purpose == Purpose::kProtect) {
      reason = pos->trail_moved ? EXIT_TRAIL : EXIT_STOP;
      note_stop_out(o.pair, t);
    } else if (o.purpose == Purpose::kGridSell) {
      reason = EXIT_GRID;
    } else {
      reason = o.meta.reason.empty() ? "exit" : o.meta.reason;
    }
    // Worked out before close_position, which changes the position or removes it.
    const bool full = q >= pos->qty - 1e-12;
    close_position(*pos, price, t, false, reason, q);
    // The rung is bought again only while the ladder it came from still stands.
    if (o.purpose == Purpose::kGridSell && full) rearm_grid_rung(o, i);
    if (reason == EXIT_DCA_TP && full) end_dca_cycle(o.pair, i);
    return;
  }

  // on_fill books the order's own quantity, so a partial fill must replace the amount asked for.
  o.qty = qty;
  if (o.purpose == Purpose::kDcaSafety) {
    std::optional<int64_t> pos_id = o.meta.pos_id;
    if (!pos_id || !find_position(*pos_id)) {
      live_.next_fee.reset();
      log(t, "NEEDS ATTENTION: DCA buy " + text::repr(qty) + " " + o.pair + " @ " +
                 text::repr(price) + " filled after its cycle closed — coins not tracked");
      return;
    }
  }
  // Only opening fills get here; closing ones were handled above, even without candles.
  if (i < 0) {
    // Booking needs the pair's candles (stop from the ATR, the bar's time); a pair dropped
    // from the settings has none, so the coins stay outside the books and the user is told.
    live_.next_fee.reset();
    log(t, "NEEDS ATTENTION: " + order_words(o, qty) + " @ " + text::repr(price) +
               " filled on a pair without candles — coins not tracked");
    return;
  }
  on_fill(o, price, false, i);
}

void LiveEngine::watch_prices(const PriceMap& prices) {
  const std::vector<int64_t> exiting = exiting_ids();
  for (size_t k = 0; k < positions().size(); ++k) {
    const Position& pos = positions()[k];
    std::optional<double> px = prices.get(pos.pair);
    if (!px || std::find(exiting.begin(), exiting.end(), pos.id) != exiting.end()) continue;
    trail_position(k, *px, *px);
    if (!pos.tp || !(pos.side == Side::kLong ? *px >= *pos.tp : *px <= *pos.tp)) continue;
    const int64_t i = last_index(pos.pair);
    PendingOrder exit{pos.pair, closing_side(pos.side), pos.qty, std::nullopt, Purpose::kExit, i,
                      {}};
    exit.meta.pos_id = pos.id;
    // live_fill ends the DCA cycle on this very reason.
    exit.meta.reason = pos.engine == EntryEngine::kDca ? EXIT_DCA_TP : EXIT_TAKE_PROFIT;
    clear_take_profit(k);
    const std::string pair = pos.pair;
    place(std::move(exit));
    log(newest_time(pair), "TP touched " + pair + " @ " + text::fixed(*px, 2) +
                               " — selling at market");
  }
}

}  // namespace qm
