// Money guidance shown beside every setup: the price move a trade needs to cover its fees,
// and from about how much money the settings can place a buy at all, with a plain-English
// phrase on how a buy is sized.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/text/json.h"

namespace qm::settings {

// The exchange's smallest order, in dollars.
inline constexpr double ORDER_MIN_USD = 5.0;
// The margin laid over the bare minimum balance (20 %).
inline constexpr double MIN_BALANCE_HEADROOM = 1.2;
// The typical move of one candle as a fraction of price, by candle size; used to estimate
// how far an ATR-based stop sits.
inline constexpr std::array<std::pair<std::string_view, double>, 4> TYPICAL_MOVE = {{
    {"15m", 0.005}, {"1h", 0.0125}, {"4h", 0.021}, {"1d", 0.06}}};

// 2 × (fee + slippage) as a fraction of price: the maker fee when order_type is "limit",
// else the taker fee; plus slippage_bps ÷ 10000 when order_type is "market" (missing: 0).
// The defaults give 0.008. nullopt when a value it needs is missing or not a number.
std::optional<double> breakeven_move(const Json& cfg);

// The minimum-balance estimate {usd, share, order_usd, how} of a settings record (see the
// rules in money.cc). null when the record cannot give one: a value it needs is missing or
// of the wrong kind, the candle size has no typical move, or a divisor (stop distance,
// share of the account) is not above 0.
Json min_balance(const Json& cfg);

// A fraction as a short percent: one decimal at most, zeros dropped ("3.1%", "18%").
std::string _pct(double fraction);

// A dollar amount rounded up to a friendly whole number: first rounded to 6 decimals,
// then up to a multiple of 10 (up to 200), 25 (up to 500), 50 (up to 2000), else 100.
// nullopt for an amount that is not finite or too large to be a whole number.
std::optional<long long> _nice_up(double amount);

}  // namespace qm::settings
