// Engine: position size, initial stop, trailing stop and the intrabar stop and take-profit.
#include <algorithm>
#include <cmath>

#include "engine/core/engine.h"

namespace qm {

// Works out a quantity by mode, then lowers it to the exposure room and to the cash. Leverage
// multiplies what the money buys, so the margin is qty * price / lev_.
double Engine::size_for(double price, std::optional<double> stop, double equity) const {
  const EngineSettings& s = params;
  double qty = 0;
  // Without a stop, or with one at the price (a division by zero), risk mode falls through to the
  // position_pct share below.
  if (s.sizing_mode == SizingMode::kRisk && stop && *stop != price) {
    double risk = equity * s.risk_per_trade_pct;
    // A close stop makes the first term huge: 500 at risk over a distance of 0.1 asks for 5000
    // units. The second term holds it to what the whole equity carries.
    qty = std::min(risk / std::abs(price - *stop), equity * lev_ / price);
  } else if (s.sizing_mode == SizingMode::kFixedUsd) {
    qty = s.position_usd * lev_ / price;
  } else {
    qty = equity * s.position_pct * lev_ / price;
  }
  // Negative once the open exposure is past the limit, hence the clamp to 0 below.
  double room = equity * s.max_exposure_pct * lev_ - exposure();
  qty = std::min(qty, std::max(room, 0.0) / price);
  if (qty * price / lev_ > broker.cash) qty = broker.cash * lev_ / price * 0.999;
  // Tested after the caps, so a capped order can end as 0, meaning no order.
  if (qty * price < ORDER_MIN_USD) return 0.0;
  return qty;
}

std::optional<double> Engine::initial_stop(std::string_view pair, int64_t i, double price,
                                           Side side) const {
  double d = 0;
  switch (params.sl_mode) {
    case StopMode::kOff:
      return std::nullopt;
    case StopMode::kAtr: {
      // Must precede the cast, which would turn a negative index into a huge one.
      if (i < 0) return std::nullopt;
      std::optional<double> a = signals(pair).atr_at(static_cast<std::size_t>(i));
      if (!a) return std::nullopt;
      d = *a * params.sl_atr_mult;
      break;
    }
    case StopMode::kFixed:
      d = price * params.sl_pct;
      break;
  }
  return side == Side::kLong ? price - d : price + d;
}

void Engine::update_trail(Position& pos, double high, double low) const {
  if (!params.trail_enabled || pos.engine == EntryEngine::kGrid) return;
  if (pos.side == Side::kLong) {
    pos.high_water = std::max(pos.high_water, high);
    if (!pos.trail_armed && pos.high_water >= pos.entry * (1 + params.trail_arm_pct))
      pos.trail_armed = true;
    if (pos.trail_armed) {
      double next = pos.high_water * (1 - params.trail_pct);
      // The stop moves only in the position's favour, and trail_moved is set only when it does, so
      // an armed trail looser than the first stop still exits as EXIT_STOP.
      if (!pos.stop || next > *pos.stop) {
        pos.stop = next;
        pos.trail_moved = true;
      }
    }
  } else {
    // For a short this holds the lowest low. 0 means not set yet; a plain min would stay at 0.
    pos.high_water = pos.high_water == 0 ? low : std::min(pos.high_water, low);
    if (!pos.trail_armed && pos.high_water <= pos.entry * (1 - params.trail_arm_pct))
      pos.trail_armed = true;
    if (pos.trail_armed) {
      double next = pos.high_water * (1 + params.trail_pct);
      if (!pos.stop || next < *pos.stop) {
        pos.stop = next;
        pos.trail_moved = true;
      }
    }
  }
}

void Engine::check_exits_intrabar(Position& pos, const Candle& bar, int64_t i) {
  // Runs first, so a stop raised by this bar's high can be hit by the same bar's low.
  update_trail(pos, bar.h, bar.l);
  const bool is_long = pos.side == Side::kLong;
  const OrderSide closing = closing_side(pos.side);
  // Tested before the target: a bar that touches both counts as stopped.
  if (pos.stop && (is_long ? bar.l <= *pos.stop : bar.h >= *pos.stop)) {
    // A bar opening beyond the stop fills from its open, not from the stop.
    double price = is_long ? std::min(bar.o, *pos.stop) : std::max(bar.o, *pos.stop);
    price = broker.slip(price, closing);
    // Must come before the close, as it reads pos.
    note_stop_out(pos.pair, bar.t);
    close_position(pos, price, bar.t, false, pos.trail_moved ? EXIT_TRAIL : EXIT_STOP);
    return;
  }
  if (pos.tp && (is_long ? bar.h >= *pos.tp : bar.l <= *pos.tp)) {
    double price = is_long ? std::max(bar.o, *pos.tp) : std::min(bar.o, *pos.tp);
    bool maker = true;
    if (broker.realistic()) {
      price = broker.slip(price, closing);
      maker = false;
    }
    const bool dca = pos.engine == EntryEngine::kDca;
    const std::string pair = pos.pair;  // pos may be gone after the close
    close_position(pos, price, bar.t, maker, dca ? EXIT_DCA_TP : EXIT_TAKE_PROFIT);
    if (dca) end_dca_cycle(pair, i);
  }
}

}  // namespace qm
