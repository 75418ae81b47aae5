// The trading records: Position (held now), Trade (a closing fill), PendingOrder (queued
// at a bar's close, not filled yet) and GridLadder (one pair's grid), the words they carry,
// and their JSON objects, whose keys are the field names in field order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text/json.h"
#include "engine/core/errors.h"

namespace qm {

// Side of a position.
enum class Side { kLong, kShort };
// Side of an order.
enum class OrderSide { kBuy, kSell };
// The entry engines, in settings order.
enum class EntryEngine { kTrend, kBreakout, kDip, kGrid, kDca, kRules };
// What an order's fill does. kProtect is the exchange stop of one position (live only).
enum class Purpose { kEntry, kExit, kGridBuy, kGridSell, kDcaSafety, kProtect };

// The words as written in records, settings and event lines ("long", "buy", "dca",
// "grid_buy"...).
std::string_view to_text(Side s);
std::string_view to_text(OrderSide s);
std::string_view to_text(EntryEngine e);
std::string_view to_text(Purpose p);

// Reads a word; throws ValueError naming `what` for any other text.
Side parse_side(std::string_view s, std::string_view what = "side");
OrderSide parse_order_side(std::string_view s, std::string_view what = "side");
EntryEngine parse_engine(std::string_view s, std::string_view what = "engine");
Purpose parse_purpose(std::string_view s, std::string_view what = "purpose");

// The order side that opens a position of side s ("buy" for a long) and the one that closes it.
inline OrderSide opening_side(Side s) { return s == Side::kLong ? OrderSide::kBuy : OrderSide::kSell; }
inline OrderSide closing_side(Side s) { return s == Side::kLong ? OrderSide::kSell : OrderSide::kBuy; }

// True for the engines whose entries and exits come from signals (trend, breakout, dip, rules).
bool is_signal_engine(EntryEngine e);

// The profit of qty held on that side since entry, if closed at price: the one rule for
// open positions, closing fills and the read side.
inline double unrealized_profit(Side side, double entry, double price, double qty) {
  return side == Side::kLong ? (price - entry) * qty : (entry - price) * qty;
}

// One open holding.
struct Position {
  int64_t id = 0;
  std::string pair;
  Side side = Side::kLong;
  EntryEngine engine = EntryEngine::kTrend;
  double qty = 0;    // base quantity still held
  double entry = 0;  // entry price (average of all buys after DCA follow-ups)
  int64_t opened_t = 0;
  double fees = 0.0;  // entry fees not yet charged to a trade
  std::optional<double> stop;
  std::optional<double> tp;
  double high_water = 0.0;  // best price since opening (highest long, lowest short)
  bool trail_armed = false;
  bool trail_moved = false;
  bool stopped_out = false;  // kept in records; nothing sets it
  int64_t bars_open = 0;
  int64_t safety_filled = 0;
  std::optional<double> next_safety_price;
  std::optional<double> first_entry;
  std::optional<int64_t> level;  // grid rung that bought it

  // Entry value: qty x entry.
  double notional() const { return qty * entry; }
  // Profit at price if closed there now.
  double unrealized(double price) const { return unrealized_profit(side, entry, price, qty); }
  bool operator==(const Position&) const = default;
};

// One closing fill, whole or partial.
struct Trade {
  std::string pair;
  Side side = Side::kLong;
  EntryEngine engine = EntryEngine::kTrend;
  double qty = 0;
  double entry = 0;
  double exit = 0;
  int64_t opened_t = 0;
  int64_t closed_t = 0;
  double pnl = 0;   // gross - exit fee - closed share of entry fees
  double fees = 0;  // exit fee + closed share of entry fees
  std::string reason{};

  // pnl / (qty x entry); 0.0 when qty or entry is zero.
  double ret() const;
  // (closed_t - opened_t) / 3600.
  double hold_hours() const {
    return (static_cast<double>(closed_t) - static_cast<double>(opened_t)) / 3600.0;
  }
  bool operator==(const Trade&) const = default;
};

// What a queued order carries besides its fields, each detail set only where its purpose
// or the exchange gives it one (a text detail is set when not empty). Saved as an object with
// each set detail under its own name, in field order, then any keys this engine does not know
// (or holding another type), as read.
struct OrderMeta {
  std::optional<Side> side{};             // entry: the position it opens
  std::optional<EntryEngine> engine{};    // entry: the engine that opened it
  std::optional<int64_t> level{};         // grid: the rung
  std::optional<int64_t> pos_id{};        // the position it exits, protects or adds to
  std::string reason{};                   // exit: why
  std::optional<double> step{};           // grid buy: the ladder step it was laid with
  std::optional<double> qty_per_level{};  // grid: the quantity its rung was laid for
  std::string txid{};                     // live: the exchange id once sent (or a placeholder)
  std::string kind{};                     // live: market, limit or stop-loss, once sent
  std::string entry_id{};                 // live: the exchange id of its position's entry
  std::optional<bool> post{};             // live: false once a post-only send was refused
  std::optional<int64_t> retries{};       // live: failed sends so far
  std::optional<bool> dead{};             // live: under the exchange's minimum
  std::optional<double> sent_at{};        // live, unsettled sends: when it went out
  std::string error{};                    // live, unsettled sends: what the send answered
  std::optional<int64_t> intent{};        // live, unsettled sends: its intent record
  Json extra{};  // an object of the keys read that none of the above takes; null when none

  bool operator==(const OrderMeta&) const = default;
};

// The detail an order's purpose relies on; ValueError naming its key when it is not set.
template <typename T>
const T& need_meta(const std::optional<T>& detail, const char* key) {
  if (!detail) throw ValueError("order meta " + std::string(key) + " is missing");
  return *detail;
}

// One queued order. Orders are equal when every field is; equal orders are interchangeable.
struct PendingOrder {
  std::string pair;
  OrderSide side = OrderSide::kBuy;
  double qty = 0;
  std::optional<double> price;  // limit price; none for a market order
  Purpose purpose = Purpose::kEntry;
  int64_t placed_bar = 0;  // index of the bar at whose close it was queued
  OrderMeta meta{};        // purpose-specific details

  bool operator==(const PendingOrder&) const = default;
};

// One pair's grid ladder: rung prices ascending from low to high (geometric), the quantity
// each rung buys, and whether it halted under its range.
struct GridLadder {
  std::vector<double> levels;
  double qty_per_level = 0;
  double low = 0;
  double high = 0;
  bool stopped = false;
  // The ladder's step as last worked out from low, high and the rung count, with the values
  // it came from: a memo for the grid's fills (a power per re-armed rung otherwise), never
  // saved and no part of the ladder's value, so equal whatever it holds.
  struct StepMemo {
    bool set = false;
    double low = 0;
    double high = 0;
    std::size_t rungs = 0;
    std::optional<double> step;
    bool operator==(const StepMemo&) const { return true; }
  };
  mutable StepMemo step_memo{};
  bool operator==(const GridLadder&) const = default;
};

// JSON objects with every field under its own name, in field order.
Json to_json(const Position& p);
Json to_json(const Trade& t);
Json to_json(const PendingOrder& o);
Json to_json(const OrderMeta& m);  // the set details, then extra's keys
Json to_json(const GridLadder& g);  // levels, qty_per_level, low, high, stopped

// The reverse. Every field without a default must be present, every present field must have
// its type, and an unknown key is refused: all with a ValueError naming the field. Whole-number
// fields take integers (or floats holding a whole number within range). Order meta must be an
// object whose keys its purpose relies on are present with their types; a detail takes the key
// of its name when it holds the detail's type (whole numbers as for fields, a word its enum
// knows), and every other key is kept in extra as read.
Position position_from_json(const Json& j);
Trade trade_from_json(const Json& j);
PendingOrder order_from_json(const Json& j);
// levels must be a list of numbers; stopped may be left out (false).
GridLadder grid_ladder_from_json(const Json& j);
// Order meta from an object as order_from_json reads it, without its purpose's checks.
OrderMeta order_meta_from_json(const Json& meta);

}  // namespace qm
