// The engine's state to and from its snapshot, and the move of bar positions when the owner
// trims a candle window.
#include "engine/core/engine_snapshot.h"

#include "engine/core/bar_time.h"
#include "engine/core/engine.h"
#include "engine/core/errors.h"

namespace qm {
namespace {

// The pair's window in the engine, or an empty one.
const Candles& window_of(const Engine& eng, const std::string& pair) {
  // Static, so the returned reference outlives the call.
  static const Candles EMPTY;
  auto it = eng.candles.find(pair);
  return it == eng.candles.end() ? EMPTY : it->second;
}

// For maps that hold times already, so the values go out as they are; bar positions need time_of
// instead.
Json time_map(const OrderedMap<int64_t>& m) {
  Json out = Json::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

// Being noreturn, it lets the readers below use their value right after the check without a
// further branch.
[[noreturn]] void bad(const std::string& what, const char* why) {
  throw ValueError("saved engine state: " + what + " " + why);
}

// Checks presence only: a null passes, which paused_reason and _day rely on. The reference points
// into state, so state must outlive it.
const Json& need(const Json& state, std::string_view key) {
  auto it = state.find(key);
  if (it == state.end()) bad(std::string(key), "is missing");
  return *it;
}

int64_t whole(const Json& v, const std::string& what) {
  auto n = text::whole_number(v);
  if (!n) bad(what, "must be a whole number");
  return *n;
}

double num(const Json& v, const std::string& what) {
  auto d = text::number(v);
  if (!d) bad(what, "must be a number");
  return *d;
}

// The entry's key goes into the label, so an error names the very entry that failed, as in
// "_last_loss_t BTC/USD must be a whole number".
OrderedMap<int64_t> whole_map(const Json& v, const std::string& what) {
  if (!v.is_object()) bad(what, "must be an object");
  OrderedMap<int64_t> out;
  for (auto it = v.begin(); it != v.end(); ++it)
    out[it.key()] = whole(it.value(), what + " " + it.key());
  return out;
}

// An optional list or object member: absent reads as empty, any other type is refused.
const Json* member(const Json& state, const char* key, bool list) {
  // A member that is present but null is refused too, since only absence reads as empty. The
  // pointer returned points into state.
  auto it = state.find(key);
  if (it == state.end()) return nullptr;
  if (list ? !it->is_array() : !it->is_object()) bad(key, list ? "must be a list" : "must be an object");
  return &*it;
}

}  // namespace

std::pair<PendingOrder, int64_t> saved_pending_from_json(const Json& j) {
  if (!j.is_object()) bad("pending order", "must be an object");
  // A copy, so that placed_t can be swapped for placed_bar without touching the caller's record.
  Json fields = j;
  auto t = fields.find("placed_t");
  if (t == fields.end()) bad("pending order", "lacks placed_t");
  // Read before the erase below, which invalidates t.
  const int64_t placed_t = whole(*t, "pending order placed_t");
  fields.erase("placed_t");
  fields["placed_bar"] = 0;  // the owner works it out from placed_t
  return {order_from_json(fields), placed_t};
}

// One bad record throws and gives up the whole list; none is skipped.
std::vector<Position> saved_positions(const Json& state) {
  std::vector<Position> out;
  if (const Json* list = member(state, "positions", true))
    for (const Json& p : *list) out.push_back(position_from_json(p));
  return out;
}

// Each order travels with its time because its bar position can't be known without the pair's
// candle window, which a plain state record doesn't carry.
std::vector<std::pair<PendingOrder, int64_t>> saved_pending(const Json& state) {
  std::vector<std::pair<PendingOrder, int64_t>> out;
  if (const Json* list = member(state, "pending", true))
    for (const Json& j : *list) out.push_back(saved_pending_from_json(j));
  return out;
}

// Bar positions are written as candle times because an index means something only within the
// current window. After a restart the window may begin at another candle, and restore looks the
// times up again with the same tf.
Json Engine::snapshot(int64_t tf) const {
  check_candle_length(tf);
  Json s = Json::object();
  s["_next_id"] = next_id_;
  s["start_equity"] = start_equity_;
  s["peak_equity"] = peak_equity_;
  // No value is written as null, not left out, because restore demands that the key be present.
  s["paused_reason"] = paused_reason_ ? Json(*paused_reason_) : Json(nullptr);
  s["_day"] = day_ ? Json(*day_) : Json(nullptr);
  s["_day_start_equity"] = day_start_equity_;
  s["_trades_today"] = trades_today_;
  s["_loss_streak"] = loss_streak_;
  s["_last_loss_t"] = time_map(last_loss_t_);
  s["_last_stop_out"] = time_map(last_stop_out_);
  s["_last_funding_t"] = last_funding_t_;
  // This local hides the function of the same name, as saved_pending does below; restore calls
  // those functions and so names its own locals differently.
  Json saved_positions = Json::array();
  // Positions already closed may still sit in the list, and saving them would bring them back as
  // open on restore.
  for (std::size_t k = 0; k < positions_.size(); ++k)
    if (!closed(k)) saved_positions.push_back(to_json(positions_[k]));
  s["positions"] = std::move(saved_positions);
  Json saved_pending = Json::array();
  for (const PendingOrder& o : pending_) {
    Json j = to_json(o);
    j["placed_t"] = time_of(window_of(*this, o.pair), o.placed_bar, tf);
    saved_pending.push_back(std::move(j));
  }
  s["pending"] = std::move(saved_pending);
  Json grids = Json::object();
  for (const auto& [pair, g] : grid_state_) grids[pair] = to_json(g);
  s["grid_state"] = std::move(grids);
  Json dca = Json::object();
  // The mark is a bar index, so it is converted through its own pair's window.
  for (const auto& [pair, i] : dca_cycle_done_) dca[pair] = time_of(window_of(*this, pair), i, tf);
  s["dca_cycle_done"] = std::move(dca);
  return s;
}

// Works in two stages: read into locals, then assign. A ValueError from any reader therefore
// leaves the engine as it was. The candle windows must be loaded beforehand, since placed orders
// and DCA marks are turned back into indexes through them.
void Engine::restore(const Json& state, int64_t tf) {
  check_candle_length(tf);
  if (!state.is_object()) throw ValueError("saved engine state must be an object");
  // Everything is read and checked first; the engine changes only when all of it is good.
  const int64_t saved_next_id = whole(need(state, "_next_id"), "_next_id");
  const double saved_start = num(need(state, "start_equity"), "start_equity");
  const double saved_peak = num(need(state, "peak_equity"), "peak_equity");
  // Kept as a reference into state and turned into a string only at the assignment below.
  const Json& reason_v = need(state, "paused_reason");
  if (!reason_v.is_null() && !reason_v.is_string()) bad("paused_reason", "must be a text or null");
  const Json& day_v = need(state, "_day");
  std::optional<int64_t> saved_day;
  if (!day_v.is_null()) saved_day = whole(day_v, "_day");
  const double saved_day_start = num(need(state, "_day_start_equity"), "_day_start_equity");
  const int64_t saved_trades_today = whole(need(state, "_trades_today"), "_trades_today");
  const int64_t saved_loss_streak = whole(need(state, "_loss_streak"), "_loss_streak");
  OrderedMap<int64_t> saved_loss_t = whole_map(need(state, "_last_loss_t"), "_last_loss_t");
  OrderedMap<int64_t> saved_stop_out = whole_map(need(state, "_last_stop_out"), "_last_stop_out");
  const int64_t saved_funding_t = whole(need(state, "_last_funding_t"), "_last_funding_t");

  std::vector<Position> saved_open = saved_positions(state);
  std::vector<PendingOrder> saved_orders;
  // The loop keeps the returned list alive, so its orders can be moved out. The index is worked
  // out before the move, as it needs o.pair.
  for (auto& [o, placed_t] : saved_pending(state)) {
    o.placed_bar = index_of(window_of(*this, o.pair), placed_t, tf);
    saved_orders.push_back(std::move(o));
  }

  // An absent member leaves this map empty, and the assignment below then clears the engine's
  // ladders instead of keeping the old ones.
  OrderedMap<GridLadder> saved_grids;
  if (const Json* grids = member(state, "grid_state", false))
    for (auto it = grids->begin(); it != grids->end(); ++it)
      saved_grids[it.key()] = grid_ladder_from_json(it.value());

  OrderedMap<int64_t> saved_dca;
  if (const Json* dca = member(state, "dca_cycle_done", false))
    for (auto it = dca->begin(); it != dca->end(); ++it)
      saved_dca[it.key()] =
          index_of(window_of(*this, it.key()), whole(it.value(), "dca_cycle_done " + it.key()), tf);

  // Checking ends here. The containers are replaced whole, so nothing of the earlier state is
  // merged in.
  next_id_ = saved_next_id;
  start_equity_ = saved_start;
  peak_equity_ = saved_peak;
  paused_reason_ =
      reason_v.is_null() ? std::nullopt : std::optional<std::string>(reason_v.get<std::string>());
  day_ = saved_day;
  day_start_equity_ = saved_day_start;
  trades_today_ = saved_trades_today;
  loss_streak_ = saved_loss_streak;
  last_loss_t_ = std::move(saved_loss_t);
  last_stop_out_ = std::move(saved_stop_out);
  last_funding_t_ = saved_funding_t;
  positions_ = std::move(saved_open);
  pending_ = std::move(saved_orders);
  grid_state_ = std::move(saved_grids);
  dca_cycle_done_ = std::move(saved_dca);
}

// After cut candles leave the front of the window, every index into it drops by cut: with a cut of
// 100, an order placed at bar 250 is now at bar 150. Signals are rebuilt for the pair because they
// are looked up by the same indexes.
void Engine::window_trimmed(std::string_view pair, int64_t cut) {
  rebuild_signals(pair);
  // Other pairs have windows of their own and keep their positions. There is no clamp at 0, so an
  // order whose bar was itself cut goes negative and its distance to later bars stays right.
  for (PendingOrder& o : pending_)
    if (o.pair == pair) o.placed_bar -= cut;
  // A pair with no finished cycle has no mark, and looking it up with find avoids creating one.
  auto d = dca_cycle_done_.find(std::string(pair));
  if (d != dca_cycle_done_.end()) d->second -= cut;
}

}  // namespace qm
