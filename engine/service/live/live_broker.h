// KrakenSpotBroker: the live bot's broker. It keeps the budget ledger like the simulated
// broker, sends the engine's orders to the exchange at the end of each pass (rounded to the
// pair's lots and prices, post-only where it can), learns their fate by polling, books the
// fills at the exchange's price and fee, keeps a stop-loss resting on the exchange for every
// open position, and cancels exchange orders that the engine dropped. It never repeats an
// order blindly: an order whose sending had no clear outcome is looked for on the exchange
// before it is sent again.
// Methods by concern: live_broker.cc (ledger, pair rules, prices), live_broker_send.cc
// (sending and orders of unknown outcome), live_broker_poll.cc (polling, booking, cancels),
// live_broker_sync.cc (the end-of-pass sync and the protective stops).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "engine/service/exchange/key_permissions.h"
#include "engine/service/exchange/kraken.h"
#include "engine/service/live/live_broker_api.h"
#include "engine/service/live/live_engine.h"

namespace qm {

// Order tags sent as the exchange's userref: the live bot's and the developer smoke test's.
inline constexpr int64_t USERREF_LIVE = 4851001;
inline constexpr int64_t USERREF_SMOKE = 4851999;
// A resting stop is replaced when the position's stop moved by more than this fraction.
inline constexpr double STOP_REPLACE_MIN_MOVE = 0.001;
// An order other than an entry is given up after this many failed sends.
inline constexpr int MAX_SEND_RETRIES = 5;
// Order ids per QueryOrders call of a poll.
inline constexpr std::size_t POLL_CHUNK = 20;
// Prefixes of tracked ids that are no exchange order: trial orders, and orders whose
// sending had no clear outcome (looked for on the exchange before anything else).
inline constexpr std::string_view VALIDATED_PREFIX = "VALIDATED";
inline constexpr std::string_view UNKNOWN_PREFIX = "UNKNOWN-";
// How long before its sending an order of unknown outcome may seem to have been opened
// (the exchange's clock against ours).
inline constexpr double UNKNOWN_CLOCK_SLACK_S = 60.0;

class KrakenSpotBroker;

// Makes the live bot's broker for the runner: a KrakenSpotBroker over the settings, the
// budget and the client, its events at the clock's time.
std::function<std::unique_ptr<LiveBroker>(const Json& cfg, double cash, KrakenSpot& client)>
kraken_spot_broker_maker(Clock* clock = nullptr);

class KrakenSpotBroker : public LiveBroker {
 public:
  // cfg and cash as for LiveBroker; the client (with the user's key) must outlive the
  // broker. validate_only sends every order as a trial with a made-up id "VALIDATED-<n>";
  // userref tags every order (USERREF_LIVE when none). Event lines carry the clock's time
  // (the system clock when null).
  KrakenSpotBroker(const Json& cfg, double cash, KrakenSpot& client, bool validate_only = false,
                   std::optional<int64_t> userref = std::nullopt, Clock* clock = nullptr);

  KrakenSpot& client;
  const bool validate_only;
  const int64_t userref;

  // ---- pair rules and rounding (live_broker.cc) ----
  // The pair's rules, fetched with asset_pair_info on first use and kept; a failed fetch
  // reaches the caller.
  const PairInfo& info(const std::string& pair);
  // Rounded down to the pair's lot decimals (1e-9 added first): floor(q x 10^d + 1e-9) / 10^d.
  double round_qty(const std::string& pair, double qty);
  // Under ordermin or 0 lots; without rules to be had, qty <= 1e-9.
  bool is_dust(std::string_view pair, double qty) override;
  // Rounded to the pair's price decimals, nearest on the exact binary value, ties to even.
  double round_px(const std::string& pair, double price);
  // round_px with the rules already held (every sent order's pair has them); the price as
  // given for a pair without them. Never asks the exchange.
  double sent_price(std::string_view pair, double price) const override;
  // The order's exchange id (meta txid), or nullopt while unsent.
  static std::optional<std::string> txid(const PendingOrder& order);

  // Pair -> last trade price; a pair whose ticker fails is left out after the warning
  // "ticker <pair> failed: <error>" (logger quillmoor.live).
  PriceMap tickers(const std::vector<std::string>& pairs) override;
  // "ledger cash $<cash>, Kraken USD $<balance>", or nullopt when the balance cannot be read.
  std::optional<std::string> drift_check();

  // ---- polling and cancelling (live_broker_poll.cc) ----
  // Start of a pass: settles orders of unknown outcome, then queries the sent orders in
  // chunks of POLL_CHUNK and books those that ended (partial fills included); post-only
  // refusals are queued again as plain limits, stops cancelled outside the bot re-placed
  // (with a "NEEDS ATTENTION" line unless the intent records hold the bot's own cancel),
  // other orders that ended unfilled dropped. A failed query ends the poll for this pass.
  void poll(LiveEngine& engine) override;
  // Books a fill of an ended order: price cost / volume (its price when cost is 0), its fee.
  void book(LiveEngine& engine, const PendingOrder& order, const ExchangeOrder& ex, double volume);
  // Cancels a tracked order the engine no longer wants (the cancel recorded first), confirms
  // its state and books what it filled; it stays tracked (to be tried again at the next
  // sync) until confirmed ended.
  void cancel_orphan(LiveEngine& engine, const std::string& id);
  // At every build: cancels the open orders carrying this bot's tag that are not tracked,
  // with one "NEEDS ATTENTION" line when any of them is not in the bot's intent records
  // (another bot's). StartRefusal(missing_permissions()) when the key may not list orders.
  void cancel_strays(LiveEngine& engine) override;

  // ---- the end-of-pass sync (live_broker_sync.cc) ----
  // Drops orders whose position is gone, keeps one protective stop per position, cancels
  // orphans, then sends every unsent order. A new sell for a position waits while an old
  // sell of it is still tracked (its cancel not yet confirmed).
  void sync(LiveEngine& engine) override;

  // ---- sending (live_broker_send.cc) ----
  // Sends engine.pending()[k]. Returns false when the order was removed from pending (under
  // the minimum and of an opening purpose, or given up), true when it is still at k.
  bool send(LiveEngine& engine, std::size_t k);

 private:
  // The settling of an order of unknown outcome.
  enum class Lookup { found, absent, failed };
  struct Found {
    Lookup state = Lookup::failed;
    std::string id;  // found: the exchange's id
  };
  // Looks for the order tracked under a placeholder id among the exchange's open and recent
  // orders with this bot's tag. Found: the tracked record and the pending order carrying
  // the placeholder take the exchange's id. Absent: the record goes and that order is
  // unsent again. Failed (the exchange could not be asked): nothing changes.
  Found settle_unknown(LiveEngine& engine, const std::string& placeholder);
  // Whether an exchange order is the one tracked under a placeholder.
  bool is_sent_as(const PendingOrder& tracked_order, const std::string& id, const ExchangeOrder& ex);
  // Settles every placeholder carried by a pending order; failures become events.
  void settle_pending_unknowns(LiveEngine& engine);

  // Counts a failed send of engine.pending()[k] (qty as it was to be sent): an entry, or any
  // order at its MAX_SEND_RETRIES-th failure, is dropped ("... rejected: <error> —
  // dropped", with " NEEDS ATTENTION" for a protect or exit); others wait for the next
  // sync ("— retry n/5"). Returns false when the order was removed.
  bool failed_send(LiveEngine& engine, std::size_t k, double qty, const std::string& error);
  // ---- orders a crash may have hidden (live_broker_intents.cc) ----
  // At start (`at_start`): every intent the state file holds open is an order sent after
  // the last save. Each is looked up among the exchange's open orders (`open` when already
  // listed) and recent ended ones by this bot's tag, pair, side, type, volume, price and
  // time, never taking an id tracked or noted before. Found: tracked and queued again with
  // its exchange id, pointed at its position through the exchange id of the position's
  // entry, so that the first poll books the entry before its stop. Proven absent:
  // forgotten. When the exchange cannot be asked: "NEEDS ATTENTION", the order is held
  // back (held_back), and it is asked again at every poll (at_start false).
  void recover_intents(LiveEngine& engine, bool at_start, const ExchangeOrders* open = nullptr);
  // Notes on the intent the exchange id its order got (a failure only leaves it for the
  // look-up).
  void note_placed(int64_t intent, const std::string& txid);
  // Whether an open exchange order may be the one an intent not settled yet sent.
  bool unsettled_intent_of(const std::string& id, const ExchangeOrder& ex);
  // Whether an unsent order must wait for an unsettled intent: the same pair, side and
  // purpose, or a sell of the position the intent is tied to.
  bool held_back(const PendingOrder& order) const;
  // After an opening fill booked as position pos_id: remembers the position's entry id and
  // points the orders waiting for it at the position.
  void opened(LiveEngine& engine, const std::string& entry_txid, int64_t pos_id);

  // Writes an event line at the wall clock's time.
  void event(LiveEngine& engine, const std::string& msg);
  // The line that tells the user an order of this bot's tag was placed or cancelled by
  // someone else: most likely another bot trading the same key.
  void warn_shared_key(LiveEngine& engine);
  // Notes in the intent records that the bot is about to cancel order id (a failure is
  // only logged); whether it did so, looked up after a restart.
  void record_cancel(const std::string& id);
  bool cancel_recorded(const std::string& id);
  // True while a sell (exit, protect, grid sell) of the position is tracked: sent and not
  // seen to end, whether or not the engine still wants it.
  bool sell_tracked(int64_t pos_id) const;

  // Intents left open by a crash that could not be settled yet.
  std::vector<OrderIntent> unsettled_;
  Clock* clock_;
  Logger log_{"quillmoor.live"};
};

}  // namespace qm
