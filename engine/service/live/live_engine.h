// LiveEngine: the trading engine of the live bot. The bar step is the base's, but exits
// and fills come from the exchange: candles only move trailing stops, take-profits are
// checked against the exchange's last prices (watch_prices), fills arrive through
// live_fill, and entries are dropped while the runner replays candles that closed while
// the bot was off.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/core/engine.h"
#include "engine/service/live/live_broker_api.h"

namespace qm {

// "<purpose> <side> <qty> <pair>", the way the live lines name an order.
std::string order_words(const PendingOrder& o, double qty);

class LiveEngine : public Engine {
 public:
  // As Engine, over a live broker (which must outlive the engine). `wall` gives the time of
  // fills booked on a pair without candles (the system clock when null).
  LiveEngine(const Json& cfg, LiveBroker& broker, const CandleMap& candles,
             SignalFactory make_signals = pair_signals_factory(), const Clock* wall = nullptr);

  // True while the runner steps a candle older than the newest of its pass.
  bool replaying = false;

  LiveBroker& live_broker() { return live_; }

  // While replaying, an entry is dropped with "skip stale <side> entry <pair> (bar closed
  // while the bot was off)" at the time of the pair's newest candle; every other order is
  // queued as in the base.
  void place(PendingOrder order) override;
  // Only ratchets the trailing stop from the bar's range; the exchange holds the stop and
  // watch_prices the take-profit.
  void check_exits_intrabar(Position& pos, const Candle& bar, int64_t i) override;

  // Index of the pair's newest candle (-1 for an empty or unknown window).
  int64_t last_index(std::string_view pair) const;

  // Books a fill the exchange reported: qty at its average price with its fee (dollars).
  // Closing purposes (exit, protect, grid_sell) close at most the position's quantity (all of
  // it when the rest would be dust); opening purposes book through on_fill as a taker on the
  // pair's newest bar. A fill for a position that is gone is not booked and writes a
  // "NEEDS ATTENTION" line.
  void live_fill(const PendingOrder& order, double price, double qty, double fee);

  // Applies last prices (pair -> price) to the open positions without a pending exit:
  // ratchets their trail and, when a take-profit is reached, queues a market exit,
  // clears the take-profit and writes "TP touched <pair> @ <price> — selling at market".
  void watch_prices(const PriceMap& prices);

 private:
  // The time of the pair's newest candle, else the wall clock in whole seconds.
  int64_t newest_time(std::string_view pair) const;

  LiveBroker& live_;
  const Clock* wall_;
};

}  // namespace qm
