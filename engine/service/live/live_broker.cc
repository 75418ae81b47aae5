// KrakenSpotBroker: construction, pair rules and rounding, prices, events.
#include <cmath>

#include "common/text/number_text.h"
#include "engine/service/live/live_broker.h"

namespace qm {

KrakenSpotBroker::KrakenSpotBroker(const Json& cfg, double cash, KrakenSpot& client_in, bool validate,
                                   std::optional<int64_t> tag, Clock* clock)
    : LiveBroker(cfg, cash),
      client(client_in),
      validate_only(validate),
      userref(tag.value_or(USERREF_LIVE)),
      clock_(clock ? clock : &SystemClock::instance()) {}

// Brokers made here send real orders, not trials, tagged USERREF_LIVE. Only the clock pointer is
// captured, so a clock that is given must outlive every broker made with it.
std::function<std::unique_ptr<LiveBroker>(const Json&, double, KrakenSpot&)> kraken_spot_broker_maker(Clock* clock) {
  return [clock](const Json& cfg, double cash, KrakenSpot& client) -> std::unique_ptr<LiveBroker> {
    return std::make_unique<KrakenSpotBroker>(cfg, cash, client, false, std::nullopt, clock);
  };
}

const PairInfo& KrakenSpotBroker::info(const std::string& pair) {
  auto it = pair_info.find(pair);
  if (it != pair_info.end()) return it->second;
  // The fetch ends before the map is touched, so a failed call leaves no entry and the next use
  // asks again. Rules once held are not refreshed.
  PairInfo fetched = client.asset_pair_info(pair);
  return pair_info[pair] = fetched;
}

double KrakenSpotBroker::round_qty(const std::string& pair, double qty) {
  int d = info(pair).lot_decimals;
  double scale = std::pow(10.0, d);
  // The 1e-9 makes up for binary error: 0.29 at 2 decimals gives 28.999999999999996, which would
  // floor to 28 lots instead of 29.
  return std::floor(qty * scale + 1e-9) / scale;
}

bool KrakenSpotBroker::is_dust(std::string_view pair_view, double qty) {
  std::string pair(pair_view);
  try {
    const PairInfo& r = info(pair);
    // ordermin is compared with the unrounded amount; the second test catches what rounds to
    // nothing, as 0.00004 does at 4 lot decimals.
    return qty < r.ordermin || round_qty(pair, qty) <= 0;
  } catch (const std::exception&) {
    // Without the pair's rules (not fetched yet, or the call failed) only a zero amount is dust.
    return qty <= 1e-9;
  }
}

double KrakenSpotBroker::round_px(const std::string& pair, double price) {
  return text::round_to(price, info(pair).pair_decimals);
}

double KrakenSpotBroker::sent_price(std::string_view pair, double price) const {
  auto it = pair_info.find(std::string(pair));
  return it == pair_info.end() ? price : text::round_to(price, it->second.pair_decimals);
}

std::optional<std::string> KrakenSpotBroker::txid(const PendingOrder& order) {
  // An empty id means unsent; poll clears it to have an order sent again. Placeholder ids are
  // returned too, so a caller that queries the exchange must filter them out as poll does.
  if (order.meta.txid.empty()) return std::nullopt;
  return order.meta.txid;
}

PriceMap KrakenSpotBroker::tickers(const std::vector<std::string>& pairs) {
  PriceMap out;
  for (const auto& pair : pairs) {
    // Caught per pair, so that one failure does not cost the others their price.
    try {
      out.set(pair, client.ticker(pair).last);
    } catch (const std::exception& e) {
      log_.warning("ticker " + pair + " failed: " + e.what());
    }
  }
  return out;
}

std::optional<std::string> KrakenSpotBroker::drift_check() {
  try {
    double usd = client.usd_balance();
    return "ledger cash $" + text::fixed(cash, 2) + ", Kraken USD $" + text::fixed(usd, 2);
  } catch (const std::exception&) {
    // The drift line is only a hint: no balance, no line.
    return std::nullopt;
  }
}

void KrakenSpotBroker::event(LiveEngine& engine, const std::string& msg) {
  engine.log(whole_seconds(*clock_), msg);
}

}  // namespace qm
