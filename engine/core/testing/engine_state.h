// The tests' one door to the engine's state: its lists and scalars, writable, for a test
// that sets up a position, an order or a pause directly, or reads what no view shows.
// Only tests include it (scripts/check-layers holds that).
#pragma once

#include "engine/core/engine.h"

namespace qm::testing {

// References to the state of one engine, valid as long as the engine. A test that changes
// a list here does so outside step and run, where the engine builds its pair index again.
struct EngineState {
  explicit EngineState(Engine& e)
      : positions(e.positions_),
        trades(e.trades_),
        pending(e.pending_),
        equity_curve(e.equity_curve_),
        events(e.events_),
        keep_events(e.keep_events_),
        next_id(e.next_id_),
        start_equity(e.start_equity_),
        peak_equity(e.peak_equity_),
        paused_reason(e.paused_reason_),
        grid_state(e.grid_state_),
        grid_small(e.grid_small_),
        grid_no_range(e.grid_no_range_),
        dca_cycle_done(e.dca_cycle_done_),
        day(e.day_),
        day_start_equity(e.day_start_equity_),
        trades_today(e.trades_today_),
        loss_streak(e.loss_streak_),
        last_loss_t(e.last_loss_t_),
        last_stop_out(e.last_stop_out_),
        last_funding_t(e.last_funding_t_) {}

  std::vector<Position>& positions;
  std::vector<Trade>& trades;
  std::vector<PendingOrder>& pending;
  std::vector<std::pair<int64_t, double>>& equity_curve;
  std::vector<std::string>& events;
  bool& keep_events;
  int64_t& next_id;
  double& start_equity;
  double& peak_equity;
  std::optional<std::string>& paused_reason;
  OrderedMap<GridLadder>& grid_state;
  std::vector<std::string>& grid_small;
  std::vector<std::string>& grid_no_range;
  OrderedMap<int64_t>& dca_cycle_done;
  std::optional<int64_t>& day;
  double& day_start_equity;
  int64_t& trades_today;
  int64_t& loss_streak;
  OrderedMap<int64_t>& last_loss_t;
  OrderedMap<int64_t>& last_stop_out;
  int64_t& last_funding_t;
};

// The door to that engine's state.
inline EngineState state_of(Engine& e) { return EngineState(e); }

}  // namespace qm::testing
