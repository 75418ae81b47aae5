// The bar-by-bar trading engine shared by backtests, paper and live trading: it steps closed
// candles per pair in time order, queues orders at a bar's close, books the fills the broker
// reports on later bars into positions, trades and cash, and writes the event lines.
// Its methods are spread over files by concern: engine.cc (fields, queries, booking, the
// step, the walk), engine_sizing.cc (size, stops, trailing, intrabar exits), engine_safety.cc
// (gates and breakers), engine_grid.cc and engine_dca.cc (the ladders).
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/ordered_map.hpp>

#include "engine/core/engine_settings.h"
#include "engine/core/exit_reasons.h"
#include "engine/core/market.h"
#include "engine/core/pair_index.h"
#include "engine/core/records.h"
#include "engine/core/settings/money.h"
#include "engine/core/signal_source.h"
#include "engine/core/sim_broker.h"
#include "common/text/json.h"

namespace qm {

// A map by pair that keeps insertion order (results and saved state depend on it).
template <typename V>
using OrderedMap = nlohmann::ordered_map<std::string, V>;

// Candle lists by pair, each ordered by time; the order of the pairs is the stepping order.
using CandleMap = OrderedMap<Candles>;

// Equality of two pair names without a library call: per-bar loops compare many short names,
// which mostly differ within their first four characters.
inline bool same_pair(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  if (n > 16) return a == b;
  std::size_t k = 0;
  if (n >= 4) {
    uint32_t x = 0;
    uint32_t y = 0;
    std::memcpy(&x, a.data(), 4);
    std::memcpy(&y, b.data(), 4);
    if (x != y) return false;
    k = 4;
  }
  for (; k < n; ++k)
    if (a[k] != b[k]) return false;
  return true;
}

// Time and bar differences as doubles: exact for every real time, and free of overflow for
// the values a restored state may carry.
inline double span(int64_t later, int64_t earlier) {
  return static_cast<double>(later) - static_cast<double>(earlier);
}
// Adds one to a counter, stopping at the largest value instead of overflowing.
inline void bump(int64_t& n) {
  if (n < std::numeric_limits<int64_t>::max()) ++n;
}

// The smallest order the exchange takes, in dollars of entry value (one constant for the
// engine and the money guidance).
using settings::ORDER_MIN_USD;
// The pause reason of the user's own pause.
inline constexpr std::string_view USER_PAUSE = "paused by you";

// Prices by pair, in insertion order; few pairs, so a lookup is a short scan.
class PriceMap {
 public:
  // Adds the pair, or replaces its price.
  void set(std::string_view pair, double price);
  std::optional<double> get(std::string_view pair) const;
  // The same, trying entry `hint` first and leaving there the entry found.
  std::optional<double> get(std::string_view pair, std::size_t& hint) const;
  void clear() { items_.clear(); }
  // Refilling in a fixed pair order: put(n, ...) makes entry n (n <= size()) that pair and
  // price, keeping the stored key when it is already that pair; truncate(n) then drops the
  // entries from n on. The caller keeps the pairs distinct.
  void put(std::size_t n, std::string_view pair, double price);
  void truncate(std::size_t n) {
    if (n < items_.size()) items_.resize(n);
  }
  std::size_t size() const { return items_.size(); }
  const std::vector<std::pair<std::string, double>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, double>> items_;
};

// The equity of an account: cash plus, per open position, its margin (qty x entry / lev)
// and its unrealised profit at its pair's price (at its entry when the pair has no price).
// The engine and the read side of a saved state both count it here. hints, when given,
// holds per position where its pair's price was last found (a guess, checked before use).
double account_equity(double cash, const std::vector<Position>& positions, double lev,
                      const PriceMap& prices, std::vector<std::size_t>* hints = nullptr);

// A change to one queued order from outside the step: what the exchange's answer to the
// live bot changed of it. Only its amount, price and live details move (never its pair,
// side or purpose, which the pair index keeps); a field left empty stays as it is.
struct OrderAmend {
  std::optional<double> qty{};
  std::optional<std::optional<double>> price{};  // set: the price it now carries (none: market)
  std::optional<std::string> txid{};             // "" marks it unsent again
  std::optional<std::string> kind{};
  std::optional<bool> post{};
  std::optional<bool> dead{};
  std::optional<int64_t> retries{};
};

namespace testing {
struct EngineState;
}

class Engine {
 public:
  // Builds one signal source per pair of candles with make_signals (PairSignals unless a
  // test scripts its own). cfg is copied and read
  // once (ValueError for a missing or mistyped setting); broker and candles are the owner's
  // and must outlive the engine. The owner appends to and trims the candle lists and then
  // calls rebuild_signals for that pair.
  Engine(const Json& cfg, Broker& broker, const CandleMap& candles,
         SignalFactory make_signals = pair_signals_factory());
  virtual ~Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- fields ----
  const Json cfg;
  const EngineSettings params;  // cfg as read once
  Broker& broker;
  const CandleMap& candles;

  // ---- the state, read-only ----
  // Views of the engine's lists and scalars; they change only through the engine's own
  // methods. Outside run() (and in its on_bar calls) the lists are compact: an order taken
  // out or a position closed within run() is gone from them by then. The references stay
  // valid as long as the engine; the lists' elements until the list changes.
  const std::vector<Position>& positions() const { return positions_; }  // in opening order
  const std::vector<PendingOrder>& pending() const { return pending_; }  // in queue order
  // Closed / written / marked since the owner last drained the list.
  const std::vector<Trade>& trades() const { return trades_; }
  const std::vector<std::string>& events() const { return events_; }
  const std::vector<std::pair<int64_t, double>>& equity_curve() const { return equity_curve_; }
  int64_t next_id() const { return next_id_; }
  double start_equity() const { return start_equity_; }
  double peak_equity() const { return peak_equity_; }
  const std::optional<std::string>& paused_reason() const { return paused_reason_; }
  const OrderedMap<GridLadder>& grid_state() const { return grid_state_; }
  const OrderedMap<int64_t>& dca_cycle_done() const { return dca_cycle_done_; }
  const std::optional<int64_t>& day() const { return day_; }
  double day_start_equity() const { return day_start_equity_; }
  int64_t trades_today() const { return trades_today_; }
  int64_t loss_streak() const { return loss_streak_; }
  const OrderedMap<int64_t>& last_loss_t() const { return last_loss_t_; }
  const OrderedMap<int64_t>& last_stop_out() const { return last_stop_out_; }
  int64_t last_funding_t() const { return last_funding_t_; }
  // Off when the owner has no use for event lines (see keep_events_).
  void set_keep_events(bool on) { keep_events_ = on; }

  // ---- signals ----
  // The pair's signal source; ValueError for a pair without one.
  const SignalSource& signals(std::string_view pair) const;
  // Builds the pair's signals again over its candle list as it is now.
  void rebuild_signals(std::string_view pair);
  // Replaces the pair's signals (the owner's own, or a test's).
  void set_signals(std::string_view pair, std::unique_ptr<SignalSource> source);
  // After the owner dropped the oldest `cut` candles of the pair's window: builds the
  // pair's signals again and moves the bars it keeps of the pair (placed bars of pending
  // orders, the DCA cycle mark) back by cut, so each stays on its candle.
  void window_trimmed(std::string_view pair, int64_t cut);

  // ---- the snapshot (engine_snapshot.cc, engine_snapshot.h) ----
  // The saved state: the eleven scalars (ENGINE_SCALARS), positions, pending orders (each
  // with placed_t, the time of its placed bar in its pair's window), grid_state and
  // dca_cycle_done (as times). tf is the candle length in seconds; ValueError at 0 or below.
  Json snapshot(int64_t tf) const;
  // The reverse, over the windows the engine has now. Refuses (ValueError, leaving the
  // engine unchanged) a state that lacks a scalar, holds a mistyped value, or holds a record
  // with a field the record does not have.
  void restore(const Json& state, int64_t tf);

  // ---- changes from the owner (the service and the live bot) ----
  // Pauses new entries with that reason (the breakers pause on their own); clear_pause ends it.
  void pause(std::string reason) { paused_reason_ = std::move(reason); }
  // Sets the peak equity the drawdown breaker measures from.
  void set_peak(double equity) { peak_equity_ = equity; }
  // After the owner moved delta dollars into the account (out of it when negative): the
  // start, peak and day-start equity move by as much.
  void move_capital(double delta);
  // Hands over, and empties, the trades closed / event lines written / equity marks made
  // since the last drain of that list.
  std::vector<Trade> drain_trades() { return std::exchange(trades_, {}); }
  std::vector<std::string> drain_events() { return std::exchange(events_, {}); }
  std::vector<std::pair<int64_t, double>> drain_equity_curve() {
    return std::exchange(equity_curve_, {});
  }
  // Applies a change to pending order k (ValueError when there is none); the reference to
  // the order stays valid.
  void amend_order(std::size_t k, const OrderAmend& change);
  // Takes back an order that was sent before a crash and found on the exchange after it
  // (its meta holds its txid): in place of the same order queued unsent (pair, side,
  // purpose, placed bar, pos_id and level alike), else queued last (never dropped by a
  // place hook).
  void adopt(PendingOrder order);
  // Points the pending orders that wait for the position opened by the exchange order
  // `entry_txid` (meta entry_id) at that position, now booked as pos_id.
  void attach_to_position(const std::string& entry_txid, int64_t pos_id);
  // Ratchets the trailing stop of open position k from a high and a low, as update_trail.
  void trail_position(std::size_t k, double high, double low) {
    update_trail(positions_.at(k), high, low);
  }
  // Drops the take-profit of open position k (an exit at market has been queued for it).
  void clear_take_profit(std::size_t k) { positions_.at(k).tp.reset(); }

  // ---- queries ----
  // Releases a pause: returns the standing reason (nullopt when none) and resets the losing
  // streak. The peak is the caller's to set.
  std::optional<std::string> clear_pause();
  // Appends "YYYY-MM-DD HH:MM <msg>" (UTC of t) to events; nothing while set_keep_events(false).
  void log(int64_t t, std::string_view msg);
  // The same with the message given in parts, joined without a copy of each:
  // log(t, "skip ", side, " ", pair) writes one line.
  template <typename... Rest>
  void log(int64_t t, std::string_view first, std::string_view second, const Rest&... rest) {
    log_parts(t, {first, second, std::string_view(rest)...});
  }
  // account_equity of the broker's cash and the open positions at the engine's leverage.
  double equity(const PriceMap& prices) const;
  // Closes of every pair with candles at time t: for `pair`, its close at i; for the others
  // their last candle at or before t (probed at index i, else found by binary search). Pairs
  // with no such candle are left out. ValueError when i is outside the pair's list.
  PriceMap prices_at(int64_t t, std::optional<std::string_view> pair = std::nullopt,
                     std::optional<int64_t> i = std::nullopt) const;
  // Entry value of all open positions, those with a queued exit included.
  double exposure() const;
  // Open positions of the pair, in list order; valid until positions changes.
  std::vector<const Position*> open_for(std::string_view pair) const;
  // Ids of the positions that have an "exit" order pending, each once, in queue order.
  std::vector<int64_t> exiting_ids() const;
  // True when an "exit" order for this position id is pending.
  bool is_exiting(int64_t id) const;
  // Open positions without a pending exit (of the pair, when given); valid until positions
  // changes. count_live is the same count without building a list.
  std::vector<const Position*> live_positions(std::optional<std::string_view> pair = {}) const;
  std::size_t count_live(std::optional<std::string_view> pair = {}) const;
  // The leverage setting in futures mode, 1.0 on spot.
  double lev() const { return lev_; }

  // ---- sizing and stops (engine_sizing.cc) ----
  // Base quantity for an entry at price with that stop, from equity: by risk, share or fixed
  // amount, then capped by the exposure room and the cash; 0.0 under ORDER_MIN_USD.
  double size_for(double price, std::optional<double> stop, double equity) const;
  // Stop for an entry at price on bar i of the pair (fixed share or ATR multiple), nullopt
  // with stops off or while the ATR warms up.
  std::optional<double> initial_stop(std::string_view pair, int64_t i, double price,
                                     Side side) const;
  // Ratchets the trailing stop from a high and a low (a bar's range or one price twice).
  void update_trail(Position& pos, double high, double low) const;

  // ---- gates and breakers (engine_safety.cc) ----
  // Starts a new day's counters when t falls on a new UTC day. Inline: every step asks.
  void roll_day(int64_t t, double equity) {
    const int64_t d = floor_div(t, 86400);
    if (day_ != d) {
      day_ = d;
      day_start_equity_ = equity;
      trades_today_ = 0;
    }
  }
  // nullopt when a new position may open now, else the refusal. The drawdown and losing-
  // streak breakers also set paused_reason and write a PAUSED line.
  std::optional<std::string> can_open(std::string_view pair, int64_t t, double equity);

  // ---- orders and booking ----
  // Queues an order. Hook: the live engine drops stale entries here.
  virtual void place(PendingOrder order);
  // Opens a position: takes its margin and fee from cash, counts the day's trade and writes
  // the OPEN line. The reference is valid until positions changes.
  Position& open_position(std::string_view pair, Side side, EntryEngine engine, double qty,
                          double price, int64_t t, double fee, std::optional<double> stop,
                          std::optional<double> tp, std::optional<int64_t> level = std::nullopt);
  // Books a closing fill of qty (the whole position when nullopt or 0): cash, trade, CLOSE
  // line, losing streak. A position left with 1e-12 or less is removed, after which pos no
  // longer refers to it.
  void close_position(Position& pos, double price, int64_t t, bool maker, std::string_view reason,
                      std::optional<double> qty = std::nullopt);
  // Books a fill of an order taken out of pending at that price on bar i of its pair.
  void on_fill(const PendingOrder& order, double price, bool maker, int64_t i);
  // Removes from pending every order for which pred is true, and the orders run() has
  // taken out (pred does not see those). Every removal besides the step's own walk goes
  // through here or remove_pending_at (the live broker's included), so that a step's walk
  // over the pending orders stays in place when orders go.
  template <typename Pred>
  void erase_pending_if(Pred pred);
  // Removes pending order k; ValueError when there is none.
  void remove_pending_at(std::size_t k);

  // ---- the bar step ----
  // Steps closed bar i of the pair: pending fills, intrabar exits, funding, close-time exits,
  // entries, equity mark. Each bar of a pair once, in time order across pairs.
  void step(std::string_view pair, int64_t i);
  // Hook: trailing update, then stop, then take-profit from the bar's range, closing the
  // position at most once. The live engine only trails here.
  virtual void check_exits_intrabar(Position& pos, const Candle& bar, int64_t i);
  // Queues an entry from the pair's signal at bar i, when the gates and the size allow.
  void signal_entries(std::string_view pair, int64_t i, const SignalSource& sig, double equity);

  // ---- the grid ladder (engine_grid.cc) ----
  // Phase 5 with the grid engine: lays the pair's ladder (unless paused), moves it up when
  // price left it above and nothing is held, halts it under its range.
  void grid_step(std::string_view pair, int64_t i, double equity);
  // After a grid sell filled (its position already booked): queues the buy of its rung again
  // when the ladder it came from still stands (not moved, not halted). Returns whether it
  // did. The live engine calls this after a grid sell that closed its position in full.
  bool rearm_grid_rung(const PendingOrder& sell, int64_t i);

  // ---- the DCA ladder (engine_dca.cc) ----
  // Phase 5 with the DCA engine: the first buy of a cycle when flat, else the next
  // follow-up buy of the open cycle.
  void dca_step(std::string_view pair, int64_t i, const SignalSource& sig, double equity);
  // Sets a new cycle's first entry, target, safety net (none at or below zero) and first
  // follow-up.
  void dca_arm(Position& pos);
  // Sets the price of the position's next follow-up: none when all are used or when it
  // would be at or below zero.
  void arm_next_safety(Position& pos);
  // Depth of the deepest planned follow-up under the first buy, as a fraction (the settings
  // check refuses 1 or more with the same rule). ValueError for a follow-up count that is
  // not a whole number from 1 to MAX_LADDER_COUNT.
  double dca_cover() const;

  // ---- the backtest walk ----
  // Steps every candle of every pair in time order (equal times in the candle map's order),
  // calling on_bar(time) after each time. ValueError when a candle list is not strictly
  // ordered by time, found as the walk comes to the first candle out of order: the bars
  // before it have been stepped (and on_bar called for their times).
  Engine& run(const std::function<void(int64_t)>& on_bar = {});
  // Closes every open position at its pair's last close as a taker; pending orders stay.
  // ValueError, before anything is closed, when a position's pair has no candles.
  void close_all(std::string_view reason = EXIT_END_OF_TEST);

 protected:
  // Fill bookings of the ladders (engine_grid.cc, engine_dca.cc); the grid's take the time t
  // of bar i, which on_fill has already read.
  void on_grid_buy_fill(const PendingOrder& order, double price, bool maker, int64_t i,
                        int64_t t);
  void on_grid_sell_fill(const PendingOrder& order, double price, bool maker, int64_t i,
                         int64_t t);
  void on_dca_safety_fill(const PendingOrder& order, double price, bool maker, int64_t i);

  // Slot of the pair in candles; ValueError when absent.
  std::size_t slot_of(std::string_view pair) const;
  // Candle i of the pair, bounds-checked (ValueError).
  const Candle& candle_at(std::string_view pair, int64_t i) const;
  // The open position with that id, or nullptr.
  Position* find_position(int64_t id);
  // The same, looking among the pair's positions first (ids are unique, so it finds the
  // same position but does not visit every pair's).
  Position* find_position(std::string_view pair, int64_t id);
  // Removes from pending every order of the pair with that purpose.
  void remove_pending(std::string_view pair, Purpose purpose);
  // Notes a stop or trail close of the pair at bar time t (the re-entry cool-down).
  void note_stop_out(const std::string& pair, int64_t t) { last_stop_out_[pair] = t; }
  // Ends the pair's DCA cycle at bar i: its mark, and its follow-up buys dropped.
  void end_dca_cycle(const std::string& pair, int64_t i) {
    dca_cycle_done_[pair] = i;
    remove_pending(pair, Purpose::kDcaSafety);
  }

 private:
  friend struct testing::EngineState;  // the tests' one door to the state
  // ---- the state ----
  // Open, in the order they opened. Within run() a closed position may stay in the list,
  // marked, until the end of the bar time (see erase_position_at); the engine's own readers
  // skip it, and the list is compact again whenever run() hands it over (on_bar, its end,
  // an exception).
  std::vector<Position> positions_;
  std::vector<Trade> trades_;        // closed since the owner last drained the list
  std::vector<PendingOrder> pending_;  // queue order
  std::vector<std::pair<int64_t, double>> equity_curve_;  // (time, equity), one per step
  std::vector<std::string> events_;  // event lines since the owner last drained the list
  // False when the owner has no use for event lines: log() then makes none (a backtest
  // that drops its lines would otherwise format one per paused signal only to clear it).
  bool keep_events_ = true;
  int64_t next_id_ = 1;
  double start_equity_ = 0;
  double peak_equity_ = 0;
  std::optional<std::string> paused_reason_;
  OrderedMap<GridLadder> grid_state_;
  std::vector<std::string> grid_small_;  // pairs told their rung is too small; not saved
  std::vector<std::string> grid_no_range_;  // pairs told their range holds no ladder; not saved
  OrderedMap<int64_t> dca_cycle_done_;   // pair -> bar index of its last DCA take-profit
  std::optional<int64_t> day_;           // UTC day number of the last step
  double day_start_equity_ = 0;
  int64_t trades_today_ = 0;
  int64_t loss_streak_ = 0;
  OrderedMap<int64_t> last_loss_t_;    // pair -> bar time of its last losing close
  OrderedMap<int64_t> last_stop_out_;  // pair -> bar time of its last stop or trail close
  int64_t last_funding_t_ = 0;

  void step_slot(std::size_t slot, int64_t i);
  // A pair's signal source as the step reads it: the source, and the same source as its
  // final class when it is one, whose per-bar answers are then called without a virtual
  // call.
  struct SlotSignals {
    const SignalSource* source = nullptr;
    const PairSignalSource* pair = nullptr;
  };
  // The phases of a step that only a pair with orders or positions has, kept out of
  // step_slot so that the step of an idle pair (most steps) stays small: inlined, their
  // locals would cost every step register saves and spills. step_orders: 1. the pair's
  // pending orders in queue order (fills, timeouts), 2. the intrabar exits of its open
  // positions. close_time_exits: 4. the exits due at the close (signal, time, session end).
  [[gnu::noinline]] void step_orders(uint32_t slot, const Candle& bar, int64_t i);
  [[gnu::noinline]] void close_time_exits(uint32_t slot, const std::string& pair,
                                          const Candle& bar, int64_t i, SlotSignals ss);
  // The signals of the pair in that slot (ValueError for a pair without any), kept by slot
  // from the first look-up until take_over or set_signals forgets them (only step and run
  // ask, and both take the lists over first).
  SlotSignals slot_signals(std::size_t slot, std::string_view pair) {
    if (slot < sig_by_slot_.size() && sig_by_slot_[slot].source) return sig_by_slot_[slot];
    return keep_signals(slot, pair);
  }
  SlotSignals keep_signals(std::size_t slot, std::string_view pair);
  // can_open with the refusal as a view of paused_reason or of a constant text (valid until
  // paused_reason changes): a paused engine refuses every signal, and copying the reason
  // each time would cost more than the rest of the gate.
  std::optional<std::string_view> refusal(std::string_view pair, int64_t t, double equity);
  // The rest of signal_entries once the pair (its bar i is `bar`) has no entry pending and
  // its signals gave `side`: the gates, the size, the order.
  void try_entry(std::string_view pair, const Candle& bar, int64_t i, Side side, double equity);
  // prices_at into out; slot is the stepped pair's (npos for none).
  void fill_prices(int64_t t, std::size_t slot, std::optional<int64_t> i, PriceMap& out) const;
  SignalSource* find_signals(std::string_view pair) const;
  // grid_step for the pair of that slot, with its bar i as found by the step.
  void grid_step_at(uint32_t slot, std::string_view pair, const Candle& bar, int64_t i,
                    double equity);
  // Grid set-up on bar i at close c (paused: nothing).
  void grid_setup(std::string_view pair, int64_t i, double equity);
  // Whether laying the pair's ladder now would give the standing one and the same buys.
  bool grid_relay_same(std::string_view pair, const GridLadder& present, double c,
                       double equity);
  // The step of the ladder a grid order came from, for a sell placed off its ladder.
  std::optional<double> grid_order_step(const PendingOrder& order, double price) const;
  // The pair's standing ladder when the grid order came from it, else nullptr; level is the
  // order's meta "level" as the caller read it.
  const GridLadder* ladder_of(const PendingOrder& order, std::optional<int64_t> level, bool sell);
  // Whether the order was placed at that price: it carries it as placed, or as the broker
  // sent it.
  bool at_price(const PendingOrder& order, double price) const;
  // Says once per pair (list) with that line why nothing was set up.
  void tell_once(std::vector<std::string>& told, std::string_view pair, int64_t t,
                 std::string_view msg);

  // ---- the index by pair (engine_index.cc) ----
  // Slot of the pair in candles, PairIndex::NO_SLOT when absent; the slot found last is
  // tried first.
  uint32_t find_slot(std::string_view pair) const;
  // The index of pending and positions by pair, built again when the engine does not own
  // the lists (outside step and run) or they changed behind its back. Inline: the step asks
  // for it for every order and pair it visits.
  [[gnu::always_inline]] const PairIndex& index() {
    return orders_followed() && index_.position_count() == positions_.size() ? index_
                                                                              : rebuild_index();
  }
  // Builds index_ afresh from the lists.
  const PairIndex& rebuild_index();
  // step and run own the lists while they work: the index then follows the engine's own
  // changes, and the prices and equity of a bar time are kept for the next pair stepped at
  // that time. Owning starts from a fresh index and forgets what was kept; handing back
  // removes the orders taken out and the positions closed (settle_pending,
  // settle_positions). run also lets erase_pending_at and erase_position_at leave them in
  // place.
  void take_over(bool run);
  void hand_back();
  struct Ownership {
    Engine& e;
    bool taken;
    Ownership(Engine& engine, bool run) : e(engine), taken(!engine.owned_) {
      if (taken) e.take_over(run);
    }
    ~Ownership() {
      if (!taken) return;
      try {
        e.hand_back();
      } catch (...) {  // dropped on purpose: the index is simply built again
        e.owned_ = false;
        e.in_run_ = false;
        e.index_stale_ = true;
      }
    }
    Ownership(const Ownership&) = delete;
    Ownership& operator=(const Ownership&) = delete;
  };
  // Whether pending holds orders taken out but not removed yet, and whether order k is one.
  // Every reader of the whole list skips them.
  bool holes() const {
    return index_.taken_count() > 0 && index_.order_count() == pending_.size();
  }
  bool taken(std::size_t k) const { return holes() && index_.taken(k); }
  // Removes the taken orders from pending (one pass), keeping the others' order.
  void settle_pending();
  // Whether positions holds positions closed but not removed yet, and whether position k is
  // one. Every reader of the whole list skips them; held_count() counts the others.
  bool closed_held() const {
    return index_.closed_count() > 0 && index_.position_count() == positions_.size();
  }
  bool closed(std::size_t k) const { return closed_held() && index_.closed(k); }
  std::size_t held_count() const {
    return closed_held() ? positions_.size() - index_.closed_count() : positions_.size();
  }
  // Removes the closed positions from the list (one pass), keeping the others' order. Moves
  // no position when none is closed.
  void settle_positions();
  // Whether index_ is up to date with the list, so that it can follow the next change.
  bool orders_followed() const {
    return owned_ && !index_stale_ && index_.order_count() == pending_.size();
  }
  bool positions_followed() const {
    return owned_ && !index_stale_ && index_.position_count() == positions_.size();
  }
  // Removes pending order k / position k (the index follows). Within run, order k is only
  // marked taken and stays in the list until the end of a bar time at which taken orders
  // make up half the list, or until run hands the lists back (settle_pending): a removal
  // from the middle moves every later order, so that removing them one by one costs in
  // proportion to all pairs' orders, and removing them in batches does not.
  // The walk's place (walk_) follows either way. Position k likewise is only marked closed
  // within run, and leaves with the others in one pass (settle_positions).
  void erase_pending_at(std::size_t k);
  void erase_position_at(std::size_t k);
  // The open position with that id among the slot's, else nullptr.
  Position* find_held(uint32_t slot, int64_t id);
  // Whether an order of the pair with that purpose is pending.
  bool has_order(std::string_view pair, Purpose purpose);
  // The same for the pair in that slot.
  bool slot_has_order(uint32_t slot, Purpose purpose) {
    for (uint32_t k : index().orders_of(slot))
      if (pending_[k].purpose == purpose) return true;
    return false;
  }
  // The closes at bar time t by slot (as prices_at), reused while run() steps other pairs
  // at the same time. Within run() every list rises strictly in time, so the closes at or
  // before t are the same for every pair stepped at t.
  void slot_prices(int64_t t, std::size_t slot, int64_t i) {
    if (!(px_set_ && px_t_ == t)) fill_slot_prices(t, slot, i);
  }
  // Starts the closes of bar time t, stepping bar i of slot (ValueError outside its list).
  void fill_slot_prices(int64_t t, std::size_t slot, int64_t i);
  // Whether slot s has a close at the bar time of slot_prices (then in px_[s]), looked up
  // on its first use at that time by find_slot_close.
  bool has_slot_close(std::size_t s) {
    return px_has_[s] == PX_UNKNOWN ? find_slot_close(s) : px_has_[s] == PX_KNOWN;
  }
  bool find_slot_close(std::size_t s);
  // equity() at the prices of slot_prices; counted again only when a booking, the cash, the
  // number of positions or the prices changed since it was last counted.
  double slot_equity() {
    const EquityMark& m = equity_mark_;
    if (m.set && m.bookings == bookings_ && m.cash == broker.cash && m.held == held_count())
      return m.value;
    return count_slot_equity();
  }
  double count_slot_equity();
  // The pair's entry of an ordered map, trying the entry found last for that slot first.
  template <typename V>
  typename OrderedMap<V>::iterator find_hinted(OrderedMap<V>& map, std::string_view pair,
                                               std::vector<std::size_t>& hints, uint32_t slot);
  // Appends one event line of the parts, in a single allocation.
  void log_parts(int64_t t, std::initializer_list<std::string_view> parts);
  // The time text and its space that begin every event line of bar time stamp_t_ (empty:
  // none made yet). Event lines come in runs at one time, every pair stepping it in turn.
  std::string stamp_;
  int64_t stamp_t_ = 0;

  SignalFactory make_signals_;
  std::vector<std::pair<std::string, std::unique_ptr<SignalSource>>> signals_;
  std::vector<SlotSignals> sig_by_slot_;  // see slot_signals; no source: not looked up
  double lev_ = 1.0;
  // The ladder count of the settings passed its check (they never change; a failed check
  // is made again on every step, each throwing).
  bool ladder_checked_ = false;
  // Scratch space reused by every step.
  std::vector<int64_t> ids_;
  std::vector<char> seen_;
  std::vector<int64_t> exiting_;
  // Per position, where its pair's price was last found in a price map: a guess only,
  // checked before use (a step looks up every position's price twice).
  mutable std::vector<std::size_t> price_hints_;
  // Counts every booking that moves cash or changes a position's size: a step that booked
  // nothing ends at the equity it started with.
  uint64_t bookings_ = 0;
  // The pending-order walk of the running step: next index and end of the orders it takes.
  struct PendingWalk {
    bool active = false;
    std::size_t next = 0;
    std::size_t end = 0;
  } walk_;

  // The index by pair and what it is kept with.
  PairIndex index_;
  bool owned_ = false;        // step or run is at work (see take_over)
  bool in_run_ = false;       // run is at work
  bool index_stale_ = true;   // build index_ again before its next use
  mutable std::size_t slot_hint_ = 0;
  std::vector<std::size_t> grid_hints_;  // by slot: entry of grid_state found last
  std::vector<std::size_t> dca_hints_;   // by slot: entry of dca_cycle_done found last
  // Prices by slot at bar time px_t_ (px_set_: px_t_ holds a time), with whether each slot
  // has one; the slot and bar stepped when that time began.
  enum : char { PX_UNKNOWN, PX_KNOWN, PX_NONE };
  std::vector<double> px_;
  std::vector<char> px_has_;
  bool px_set_ = false;
  int64_t px_t_ = 0;
  std::size_t px_slot_ = 0;
  int64_t px_i_ = 0;
  // What equity counts of each open position, in list order without the closed ones: a
  // booking counts every open position again, and reading 24 bytes a position here costs
  // far less than reading each whole record. Built with the index and kept with it through
  // the engine's own changes (open_position, erase_position_at, held_changed); while step
  // or run owns the lists, a position's qty, entry and side change only through those.
  struct HeldValue {
    double qty;
    double entry;
    uint32_t slot;
    Side side;
  };
  std::vector<HeldValue> held_values_;
  // After the engine changed the qty or entry of pos (an entry of positions).
  void held_changed(const Position& pos);
  // pos's place in positions when it is one of the list's own entries, else positions.size().
  std::size_t place_in_list(const Position& pos) const;
  // The last equity counted at those prices, with what it depends on besides them.
  struct EquityMark {
    bool set = false;
    uint64_t bookings = 0;
    double cash = 0;
    std::size_t held = 0;
    double value = 0;
  } equity_mark_;
};

template <typename Pred>
void Engine::erase_pending_if(Pred pred) {
  const std::size_t next = walk_.next;
  const std::size_t end = walk_.end;
  // The index follows when it was up to date before; else it is built again before use.
  const bool follow = orders_followed();
  // Orders taken out go too, without being shown to pred.
  const bool holes_now = holes();
  std::size_t kept = 0;
  for (std::size_t j = 0; j < pending_.size(); ++j) {
    if ((holes_now && index_.taken(j)) || pred(std::as_const(pending_[j]))) {
      // Indices are those from before this call.
      if (walk_.active) {
        if (j < next) --walk_.next;
        if (j < end) --walk_.end;
      }
      continue;
    }
    if (kept != j) {
      pending_[kept] = std::move(pending_[j]);
      if (follow) index_.order_moved(j, kept);
    }
    ++kept;
  }
  if (kept == pending_.size()) return;
  pending_.resize(kept);
  if (follow) {
    index_.orders_truncated(kept);
  } else {
    index_.forget_taken();
    index_stale_ = true;
  }
}

template <typename V>
typename OrderedMap<V>::iterator Engine::find_hinted(OrderedMap<V>& map, std::string_view pair,
                                                     std::vector<std::size_t>& hints,
                                                     uint32_t slot) {
  if (slot != PairIndex::NO_SLOT && slot < hints.size() && hints[slot] < map.size()) {
    auto it = map.begin() + static_cast<std::ptrdiff_t>(hints[slot]);
    if (same_pair(it->first, pair)) return it;
  }
  for (auto it = map.begin(); it != map.end(); ++it)
    if (same_pair(it->first, pair)) {
      if (slot != PairIndex::NO_SLOT) {
        if (hints.size() <= slot) hints.resize(slot + 1, 0);
        hints[slot] = static_cast<std::size_t>(it - map.begin());
      }
      return it;
    }
  return map.end();
}

}  // namespace qm
