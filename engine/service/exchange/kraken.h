// KrakenSpot: the engine's one channel to the exchange's spot REST interface. It maps the
// system's pair names to the exchange's, builds and signs requests, spaces them, retries
// the failures worth retrying and turns each answer into checked values or one
// KrakenError. It holds no trading logic. Answers are read in kraken_answers.cc; retry
// warnings go to the logger "quillmoor.kraken".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "engine/core/market.h"
#include "engine/core/ohlc_source.h"
#include "common/text/json.h"
#include "engine/service/exchange/kraken_http.h"
#include "engine/service/exchange/kraken_sign.h"

namespace qm {

// Every failure of an exchange call. The exchange's own error texts reach what()
// unchanged, since callers look for substrings such as "Unknown order" and
// "permission". No message ever holds a request body, the key or a signature.
class KrakenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failed call that the exchange may nevertheless have carried out: only an order that
// is not repeated blindly (add_order) fails this way, after a time-out or a dropped
// connection once the request was sent, an HTTP 5xx, an answer that could not be read, or
// an error answer that is not a definite refusal (kraken::definite_refusal), such as
// "EGeneral:Internal error", "EService:Unavailable" or "EAPI:Invalid nonce" on a repeat.
// The caller must look for the order before sending it again.
class KrakenOutcomeUnknown : public KrakenError {
 public:
  using KrakenError::KrakenError;
};

// A call that was not made, or not tried again, because the client's stop signal was set
// (the engine is shutting down): nothing of it reached the exchange after the stop, and an
// order (add_order) that fails this way was never placed. Callers leave what it was for to
// the next start rather than count it as a failed try.
class KrakenStopped : public KrakenError {
 public:
  using KrakenError::KrakenError;
};

namespace kraken {

inline constexpr std::string_view API_URL = "https://api.kraken.com";
inline constexpr std::string_view API_VERSION = "0";
inline constexpr std::string_view QUOTE_ASSET = "ZUSD";
inline constexpr std::string_view USER_AGENT = "Quillmoor/0.1 (+https://quillmoor.app)";
// Environment variable a developer build reads for another base address.
inline constexpr std::string_view URL_VARIABLE = "QUILLMOOR_KRAKEN_URL";
// Environment variable a developer build reads for another first retry back-off (seconds).
inline constexpr std::string_view BACKOFF_VARIABLE = "QUILLMOOR_KRAKEN_BACKOFF";

// A pair of PAIRS, the exchange's pair name sent in calls, and its base asset's name.
struct PairNames {
  std::string_view pair;
  std::string_view exchange;
  std::string_view base;
};

inline constexpr std::array<PairNames, 10> PAIR_MAP = {{
    {"BTC/USD", "XBTUSD", "XXBT"},
    {"ETH/USD", "ETHUSD", "XETH"},
    {"SOL/USD", "SOLUSD", "SOL"},
    {"XRP/USD", "XRPUSD", "XXRP"},
    {"ADA/USD", "ADAUSD", "ADA"},
    {"LINK/USD", "LINKUSD", "LINK"},
    {"DOGE/USD", "DOGEUSD", "XXDG"},
    {"LTC/USD", "LTCUSD", "XLTC"},
    {"AVAX/USD", "AVAXUSD", "AVAX"},
    {"DOT/USD", "DOTUSD", "DOT"},
}};

// The exchange's name of a pair ("BTC/USD" -> "XBTUSD"); ValueError outside PAIR_MAP.
std::string_view exchange_pair(std::string_view pair);

// Call paths: "/0/public/<name>" with the fields as query string, "/0/private/<name>".
std::string public_target(std::string_view name, const Fields& fields);
std::string private_path(std::string_view name);

// A checked base address.
struct BaseUrl {
  bool https = true;
  std::string host;  // name or address, without brackets
  int port = 443;
  std::string text;  // as given, without a trailing slash
};

// Reads "https://host[:port]" (any host) or "http://host[:port]" (loopback hosts only:
// localhost, 127.x.x.x, [::1]); one trailing slash is dropped. Anything else (another
// scheme, a path, a query, user info, a bad port) is a ValueError.
BaseUrl parse_base_url(std::string_view url);

// The base address of this build: API_URL, or in a developer build (not the packaged
// program) the value of QUILLMOOR_KRAKEN_URL when it is set and not empty. A value that
// parse_base_url refuses is a ValueError, never a silent fall-back to the real exchange.
std::string base_url_for_build(bool developer_build, const char* variable_value);
// The same, reading the environment.
std::string base_url_from_environment(bool developer_build);
// The first retry back-off of this build: 2 seconds, or in a developer build the value of
// QUILLMOOR_KRAKEN_BACKOFF when it is set and not empty; a value that is not a number of
// seconds above 0 and up to 3600 is a ValueError.
double first_backoff_for_build(bool developer_build, const char* variable_value);
double first_backoff_from_environment(bool developer_build);

}  // namespace kraken

// Which market an exchange address reaches: the exchange's own, or a stand-in such as the
// test exchange a developer build may be pointed at, whose prices are made up.
enum class Market { kraken, test };
// Market::kraken for exactly kraken::API_URL (one trailing slash allowed), else Market::test.
Market market_of(std::string_view base_url);
// "kraken" or "test", the word /status answers.
std::string_view market_word(Market market);

namespace kraken {

// Whether an error answer to AddOrder proves that the exchange refused the order: every
// one of its texts is an order validation error ("EOrder:..."), a funding refusal
// ("EFunding:..."), "EGeneral:Invalid arguments", "EGeneral:Permission denied",
// "EAPI:Invalid key", "EAPI:Invalid signature", a rate limit ("Rate limit", "Throttled"),
// or, on the call's first attempt only, "EAPI:Invalid nonce" (a named text may go on with
// ":" and details). Anything else, and an empty list, leaves the outcome unknown.
bool definite_refusal(const std::vector<std::string>& errors, bool first_attempt);

// Number texts of an order: 8 (volume) or 10 (price) decimals, trailing zeros and a
// trailing point removed: 2.0 -> "2", 0.000012345678 -> "0.00001235".
std::string volume_text(double volume);
std::string price_text(double price);

}  // namespace kraken

// Best bid, best ask and last trade price of a pair.
struct Ticker {
  double bid = 0, ask = 0, last = 0;
};

// A pair's order rules on the exchange.
struct PairInfo {
  double ordermin = 0;
  int lot_decimals = 8;
  int pair_decimals = 1;
  double costmin = 0;
};

// Asset name to amount, in the exchange's order.
using Balances = std::vector<std::pair<std::string, double>>;

// One order as the exchange reports it; the fields the live broker reads, checked.
struct ExchangeOrder {
  std::string status;  // "pending", "open", "closed", "canceled" or "expired"
  double vol = 0;       // ordered volume
  double vol_exec = 0;  // executed volume
  double cost = 0;      // quote value executed
  double price = 0;     // average price (0 when absent)
  double fee = 0;       // total fee (0 when absent)
  std::string reason;   // why it ended; empty when none
  std::optional<int64_t> userref;
  std::string cl_ord_id;    // empty when none
  std::string descr_order;  // descr.order, a one-line description; empty when none
  Json raw;                 // the object as it came

  // True while the order still works on the exchange.
  bool working() const { return status == "pending" || status == "open"; }
};

// Order id to order, in the exchange's order.
using ExchangeOrders = std::vector<std::pair<std::string, ExchangeOrder>>;

// One order to add.
struct OrderRequest {
  std::string pair{};                // a pair of PAIRS
  std::string side{};                // "buy" or "sell"
  double volume = 0;                 // > 0
  std::string ordertype = "limit";   // "limit", "market" or "stop-loss"
  std::optional<double> price{};     // limit price or stop trigger; required but for market
  bool post_only = false;            // only for limit orders
  bool validate = false;             // a trial: checked by the exchange, nothing rests
  std::optional<int64_t> userref{};  // the order tag
  bool fee_in_quote = true;          // fee taken in US dollars
  std::optional<std::string> cl_ord_id{};  // the client's own order id
};

struct KrakenOptions {
  std::optional<std::string> key{};   // API key; none for a public client
  std::optional<std::string> secret{};  // private key, standard base64
  double timeout = 20.0;              // seconds for connecting and each wait for data
  double min_gap_s = 1.1;             // least seconds between the starts of two requests
  std::string base_url = std::string(kraken::API_URL);
  Clock* clock = nullptr;             // SystemClock when null
  std::string ca_file{};              // trust this PEM bundle instead of the system's store
  std::string ca_dir{};               // or this hashed CA folder
  bool one_shot = false;              // one attempt per call, whatever the caller asks
  size_t max_answer_bytes = 4 << 20;  // longer answers are refused
  double first_backoff_s = 2.0;       // the first retry's wait; doubled after each, up to 30
  // Once set, no call starts and the throttle's and retries' waits end at once, each with
  // KrakenStopped; a request already sent runs to its answer or the time-out. Must outlive
  // the client; none: never stopped.
  const StopSignal* stop = nullptr;
};

// One client, used by one thread at a time.
class KrakenSpot : public OhlcSource {
 public:
  // Throws ValueError for a base address that parse_base_url refuses or a bad time-out.
  explicit KrakenSpot(KrakenOptions options = {});
  ~KrakenSpot() override;
  KrakenSpot(const KrakenSpot&) = delete;
  KrakenSpot& operator=(const KrakenSpot&) = delete;

  // Whether a failed call may be sent again as it is.
  enum class Repeat {
    any_failure,  // every failure worth retrying (the calls that change nothing)
    // only failures that prove the exchange did not take the call: no connection made,
    // HTTP 429, a "Rate limit" or "Throttled" answer; the other failures after sending
    // throw KrakenOutcomeUnknown
    proven_unsent,
  };

  // Completes a call's body and headers just before its first attempt is sent.
  using Finish = std::function<void(std::string& body, HttpHeaders& headers)>;

  // Sends one call with up to retries + 1 attempts (one when one_shot) and answers the
  // exchange's `result` object (empty when it has none). KrakenStopped, without sending,
  // when the stop signal is set before an attempt or during a wait before one. `target` is the path with a
  // public call's query string. `finish`, when given, runs once, after the throttle's wait
  // of the first attempt (a private call takes its nonce and is signed there, so that
  // another client of the key cannot send a higher nonce during that wait); every attempt
  // then sends the same body and headers, so a retried private call repeats its nonce and
  // signature.
  Json request(const std::string& method, const std::string& target, std::string body,
               HttpHeaders headers, int retries = 4, Repeat repeat = Repeat::any_failure,
               const Finish& finish = {});

  // GET /0/public/<name>, the fields as the query string.
  Json public_call(std::string_view name, const kraken::Fields& fields = {}, int retries = 4);
  // POST /0/private/<name>, signed; the nonce is added after the fields.
  Json private_call(std::string_view name, kraken::Fields fields = {}, int retries = 4,
                    Repeat repeat = Repeat::any_failure);

  // Public calls.
  int64_t server_time();
  Ticker ticker(const std::string& pair);
  // Every candle of the answer, oldest first, the forming one included; `since` 0 or
  // none asks for the most recent ones.
  Candles ohlc(const std::string& pair, int interval_min, std::optional<int64_t> since) override;
  PairInfo asset_pair_info(const std::string& pair);

  // Private calls.
  Balances balance();
  double usd_balance();  // QUOTE_ASSET of balance(), 0.0 when absent
  ExchangeOrders open_orders();
  // Open orders, only those with the tag or client order id when one is given.
  ExchangeOrders open_orders_all(std::optional<int64_t> userref = std::nullopt,
                                 const std::optional<std::string>& cl_ord_id = std::nullopt);
  // Recently ended orders (the exchange's first page), with the same filters and an
  // optional earliest time.
  ExchangeOrders closed_orders(std::optional<int64_t> userref = std::nullopt,
                               const std::optional<std::string>& cl_ord_id = std::nullopt,
                               std::optional<int64_t> start = std::nullopt);
  // The result as it comes: `descr`, and `txid` (a list of ids) unless validating. Sent
  // again only after a failure that proves the exchange did not take it (Repeat::
  // proven_unsent); KrakenOutcomeUnknown when it may have been placed.
  Json add_order(const OrderRequest& order);
  Json cancel_order(const std::string& txid);
  ExchangeOrders query_orders(const std::vector<std::string>& txids);
  Json trades_history(std::optional<int64_t> start = std::nullopt);

  // The nonce of the last private call (0 before the first).
  int64_t last_nonce() const { return nonce_; }

 private:
  // Waits out the least gap since the previous request's start; KrakenStopped (about
  // `target`) when the stop signal is set before or during the wait.
  void throttle(const std::string& target);
  // Waits `seconds` before a retry of `target`; KrakenStopped when the stop cuts it.
  void pause_before_retry(const std::string& target, double seconds);
  int64_t next_nonce();

  KrakenOptions options_;
  Clock* clock_;
  std::unique_ptr<HttpClient> http_;
  std::optional<double> last_start_;  // monotonic time of the previous request's start
  int64_t nonce_ = 0;
};

// A futures client that cannot be made: live trading is spot only.
class KrakenFutures {
 public:
  // Always throws KrakenError.
  KrakenFutures();
};

}  // namespace qm
