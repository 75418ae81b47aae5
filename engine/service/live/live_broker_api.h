// LiveBroker: what the live engine and the runner need from the live bot's broker. It keeps
// the cash ledger like the simulated broker but fills nothing from candles: fills come from
// the exchange, booked by the engine's live_fill with the exchange's own fee (next_fee).
// The exchange-facing broker implements the pure calls; tests use a fake.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/engine.h"
#include "engine/core/records.h"
#include "engine/core/sim_broker.h"
#include "common/text/json.h"
#include "engine/service/exchange/kraken.h"
#include "engine/service/store/state_store.h"

namespace qm {

class LiveEngine;

// Exchange order id to the order as it was sent.
using TrackedOrders = OrderedMap<PendingOrder>;
// Pair to its exchange order rules.
using PairRules = OrderedMap<PairInfo>;

class LiveBroker : public SimBroker {
 public:
  // cfg as for SimBroker (the rate-based fee when no exchange fee is waiting); cash is the
  // live budget.
  LiveBroker(const Json& cfg, double start_cash) : SimBroker(cfg, start_cash) {}

  // The exchange's fee of the fill being booked: when set, fee() returns it, adds it to
  // fees_paid and clears it; otherwise fee() is the rate-based one.
  std::optional<double> next_fee;
  // The orders sent and not yet seen to end, in sending order. Saved with the snapshot.
  TrackedOrders tracked;
  // Exchange rules per pair, fetched once and saved with the snapshot.
  PairRules pair_info;
  // Open position id (decimal text) -> the exchange id of the order that opened it, so
  // that an order found after a crash finds its position whatever number the position
  // gets when it is booked again. Saved with the snapshot.
  OrderedMap<std::string> entry_ids;
  // The state file that records each order before it is sent; none in tests without one.
  StateStore* intents = nullptr;
  // Intents whose outcome this broker's state now holds: the next save closes them.
  std::vector<int64_t> settled_intents;

  double fee(double notional, bool maker) override;
  // Nothing fills from candles: always nullopt.
  std::optional<Fill> try_fill(const PendingOrder& order, const Candle& bar) override;

  // True when qty of the pair is too small to trade (under the pair's ordermin or 0 lots;
  // with no rules to be had, qty <= 1e-9).
  virtual bool is_dust(std::string_view pair, double qty) = 0;
  // Start of a live pass: asks the exchange about the sent orders and books what ended
  // through engine.live_fill; failures become event lines, never exceptions.
  virtual void poll(LiveEngine& engine) = 0;
  // End of a live pass: brings the exchange's orders in line with engine.pending() (stops,
  // cancels, sends).
  virtual void sync(LiveEngine& engine) = 0;
  // Last trade price of each pair; a pair whose call fails is left out after a warning.
  virtual PriceMap tickers(const std::vector<std::string>& pairs) = 0;
  // Once per build, after the state is restored: cancels the bot's open exchange orders
  // that are not tracked. Throws StartRefusal(MISSING_PERMISSIONS) when the key cannot
  // list orders.
  virtual void cancel_strays(LiveEngine& engine) = 0;
};

// JSON of the saved broker fields: tracked as id -> the order's object (to_json of
// PendingOrder; placed_bar as sent), pair_info as pair -> {ordermin, lot_decimals,
// pair_decimals, costmin}. The readers refuse (ValueError) anything but objects of those
// shapes: an unknown or missing key, a mistyped value, decimals outside 0..18.
Json tracked_to_json(const TrackedOrders& tracked);
TrackedOrders tracked_from_json(const Json& j);
Json pair_info_to_json(const PairRules& rules);
PairRules pair_info_from_json(const Json& j);
// entry_ids as position id text -> exchange id; the reader refuses (ValueError) anything
// but an object of texts.
Json entry_ids_to_json(const OrderedMap<std::string>& ids);
OrderedMap<std::string> entry_ids_from_json(const Json& j);

}  // namespace qm
