// TestExchange: a stand-in for the exchange's spot REST service, holding keys, accounts,
// prices, candles and orders in memory and answering the calls the engine makes the way
// the real service does (numbers as texts, the real error texts). It checks signatures
// and nonces, keeps per-key permissions, and rests, fills, triggers and ends orders as
// its prices move. The HTTP side and the fault injection are in server.h.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "engine/core/market.h"
#include "common/text/json.h"

namespace qm::test_exchange {

// Permissions of a key, named after the exchange's key settings:
//   "funds"  Query funds                    (Balance)
//   "open"   Query open orders & trades     (OpenOrders, QueryOrders)
//   "closed" Query closed orders & trades   (ClosedOrders, QueryOrders, TradesHistory)
//   "trade"  Create & modify orders         (AddOrder)
//   "cancel" Cancel & close orders          (CancelOrder)
inline const std::vector<std::string> ALL_PERMISSIONS = {"funds", "open", "closed", "trade", "cancel"};

struct KeySpec {
  std::string key;
  std::string secret;  // standard base64, as the exchange hands it out
  std::vector<std::string> permissions = ALL_PERMISSIONS;
  std::string account = "main";  // keys of one account share its balances and orders
};

// An HTTP answer: status and JSON body.
struct Answer {
  int status = 200;
  std::string body;
};

// Fee rates of the account's tier (fractions of the traded value).
struct FeeRates {
  double maker = 0.0025;
  double taker = 0.004;
};

class TestExchange {
 public:
  // Times (the Time call, order times) come from the clock; SystemClock when null.
  explicit TestExchange(Clock* clock = nullptr);

  // --- set-up and control (pairs as "BTC/USD", "XBTUSD" or "XXBTZUSD") ---

  // Adds or replaces a key. Throws ValueError for a secret that is not base64, an
  // unknown permission or an empty key.
  void add_key(const KeySpec& spec);
  void set_balance(const std::string& account, const std::string& asset, double amount);
  void set_fees(FeeRates rates);
  // Sets the pair's prices (bid and ask default to last) and fills or triggers the orders
  // they cross, in the order they were placed. `liquidity`, when given, is the volume
  // available to resting orders at these prices: crossing orders fill only that much in
  // total and stay open with the rest.
  void set_price(const std::string& pair, double last, std::optional<double> bid = std::nullopt,
                 std::optional<double> ask = std::nullopt, std::optional<double> liquidity = std::nullopt);
  // Replaces the candles of a pair and candle size (minutes); the last is the forming one.
  void set_candles(const std::string& pair, int interval, Candles candles);
  // Adds candles after those of a pair and candle size (the last is the forming one).
  void append_candles(const std::string& pair, int interval, Candles candles);
  // Merges fields into the pair's AssetPairs entry; a null value removes the field.
  void set_pair_rules(const std::string& pair, const Json& rules);
  // Fills an open order: `volume` (default: all that is left, at most that) at `price`
  // (default: its limit or stop price, or the market for a market order). Throws
  // ValueError for an unknown or ended order.
  void fill(const std::string& txid, std::optional<double> volume = std::nullopt,
            std::optional<double> price = std::nullopt);
  // Ends an open order as cancelled with that reason. Throws ValueError as fill does.
  void cancel(const std::string& txid, const std::string& reason = "User requested");

  // The order as QueryOrders shows it, or null for an unknown id.
  Json order(const std::string& txid) const;
  // Every order id, oldest first.
  std::vector<std::string> order_ids() const;
  // An account's balance of an asset (0 when it has none).
  double balance(const std::string& account, const std::string& asset) const;

  // --- the REST interface ---

  // Answers one call: method "GET" or "POST", the path ("/0/public/Ticker"), the query
  // text of a GET, the raw body of a POST and the API-Key and API-Sign headers.
  Answer handle(const std::string& method, const std::string& path, const std::string& query,
                const std::string& body, const std::string& api_key, const std::string& api_sign);

  // Names of the pair table, for the server's control routes.
  struct PairDef {
    std::string pair;       // "BTC/USD"
    std::string altname;    // "XBTUSD", sent in calls
    std::string key;        // "XXBTZUSD", the answers' key
    std::string base;       // "XXBT"
    Json rules;             // the AssetPairs entry
  };

 private:
  struct Key {
    std::string secret;  // decoded
    std::vector<std::string> permissions;
    std::string account;
    uint64_t last_nonce = 0;
  };
  struct Market {
    std::optional<double> bid, ask, last;
    std::optional<double> liquidity;  // none: unlimited
  };
  struct Order {
    std::string txid, account, pair, side, ordertype;
    double price = 0;  // limit price or stop trigger; 0 for market
    double volume = 0, vol_exec = 0, cost = 0, fee = 0;
    std::string status = "open", reason, cl_ord_id, oflags;
    std::optional<int64_t> userref;
    double opentm = 0, closetm = 0;
    std::vector<std::string> trades;
  };
  using Params = std::vector<std::pair<std::string, std::string>>;

  PairDef* find_pair(const std::string& name);
  const PairDef* find_pair(const std::string& name) const;
  // The candles of a pair and size, made empty when there are none; the caller holds mu_.
  Candles& series_of(const std::string& pair, int interval);
  Order* find_order(const std::string& txid);
  const Order* find_order(const std::string& txid) const;
  std::string new_id(char prefix);
  double& balance_ref(const std::string& account, const std::string& asset);
  // Books a fill of `vol` at `px` with the given fee rate, and closes a filled order.
  void book(Order& o, double vol, double px, double rate);
  void match(const std::string& altname);
  Json order_json(const Order& o, bool with_trades) const;
  std::string describe(const Order& o) const;

  Answer public_call(const std::string& name, const Params& params);
  Answer private_call(const std::string& name, const Params& params, const std::string& account);
  Answer add_order(const Params& params, const std::string& account);
  Answer cancel_order(const Params& params, const std::string& account);
  Json orders_where(const std::string& account, bool open, const Params& params) const;

  mutable std::mutex mu_;
  Clock* clock_;
  std::vector<PairDef> pairs_;
  std::unordered_map<std::string, Key> keys_;
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, double>>>> accounts_;
  std::unordered_map<std::string, Market> markets_;  // by altname
  std::vector<std::pair<std::pair<std::string, int>, Candles>> candles_;
  std::vector<Order> orders_;
  std::unordered_map<std::string, size_t> order_index_;
  FeeRates fees_;
  uint64_t id_counter_ = 0;
};

// Splits "a=1&b=x+y" into fields, decoding "+" and "%XX"; nullopt for a bad escape.
std::optional<std::vector<std::pair<std::string, std::string>>> form_decode(const std::string& text);

}  // namespace qm::test_exchange
