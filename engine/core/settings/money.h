// Money guidance shown beside every setup: the price move a trade needs to cover its fees.
#pragma once

#include "engine/core/text/json.h"

namespace qm::settings {

// 2 × (fee + slippage) as a fraction of price: the maker fee for limit orders, the taker
// fee plus slippage_bps ÷ 10000 for market orders. The defaults give 0.008.
double breakeven_move(const Json& cfg);

}  // namespace qm::settings
