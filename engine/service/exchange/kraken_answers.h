// Reading the exchange's answers: each function checks one call's `result` object and
// turns it into plain values. Numbers may come as texts (the exchange's way) or as JSON
// numbers; every one must be finite, and prices, volumes and candle times must not be
// negative. Anything else fails with KrakenError "bad answer on <where>: <what>", so a
// malformed answer is never used or stored.
#pragma once

#include <cstdint>
#include <string>

#include "engine/service/exchange/kraken.h"

namespace qm::kraken {

// Time: the whole number in `unixtime`.
int64_t read_server_time(const Json& result, const std::string& where);

// Ticker: the first element of `b`, `a` and `c` of the result's single entry.
Ticker read_ticker(const Json& result, const std::string& where);

// OHLC: the rows of the single entry other than "last", as candles (time, open, high,
// low, close and volume; the volume-weighted price and trade count are dropped). Times
// must be whole and rising.
Candles read_ohlc(const Json& result, const std::string& where);

// AssetPairs: the rules of the single entry, with their defaults when absent.
PairInfo read_pair_info(const Json& result, const std::string& where);

// Balance: every entry, asset to amount.
Balances read_balance(const Json& result, const std::string& where);

// One order object, and an object of order id to order (absent or null: none).
ExchangeOrder read_order(const Json& order, const std::string& where);
ExchangeOrders read_orders(const Json& orders, const std::string& where);

}  // namespace qm::kraken
