// The made-up market's walks, carried on as the clock moves.
#include "engine/tools/test_exchange/synthetic_market.h"

#include <cmath>
#include <iterator>

#include "engine/core/market.h"

namespace qm::test_exchange {
namespace {

// One price per pair, in the order of PAIRS. The assertion keeps options() from indexing past the
// end when a pair is added.
constexpr double START_PRICES[] = {60000, 3000, 150, 0.6, 0.45, 15, 0.15, 80, 35, 7};
static_assert(std::size(START_PRICES) == PAIRS.size());

// Open time of the candle of `len` seconds forming at `now`.
int64_t forming_open(double now, int64_t len) {
  // With now = 1,700,000,123 and len = 900 this gives 1,700,000,100.
  return floor_div(static_cast<int64_t>(std::floor(now)), len) * len;
}

}  // namespace

SyntheticOptions SyntheticMarket::options(size_t pair_place, int minutes) {
  SyntheticOptions o;
  o.tf_min = minutes;
  o.n = WINDOW;
  o.seed = static_cast<int64_t>(pair_place) + 1;
  o.start_price = START_PRICES[pair_place];
  return o;
}

SyntheticMarket::SyntheticMarket(TestExchange& exchange, const Clock& clock) : exchange_(exchange), clock_(clock) {
  const double now = clock_.now();
  for (size_t k = 0; k < PAIRS.size(); ++k)
    for (const auto& [name, minutes] : TIMEFRAMES) {
      const int64_t len = int64_t{minutes} * 60;
      // Starts 720 candle lengths back, so the 721st candle is the one now forming; for 15 minutes
      // that is 648,000 s.
      series_.push_back({std::string(PAIRS[k]), minutes,
                         SyntheticWalk(options(k, minutes), forming_open(now, len) - (WINDOW - 1) * len)});
    }
  catch_up();
}

void SyntheticMarket::catch_up() {
  // Held for the whole pass, so callers at once cannot append a walk's candles out of order.
  std::lock_guard<std::mutex> lock(mu_);
  const double now = clock_.now();
  for (Series& s : series_) {
    const int64_t until = forming_open(now, int64_t{s.minutes} * 60);
    Candles fresh;
    Candle c;
    while (s.walk.next_open() <= until && s.walk.next(c)) fresh.push_back(c);
    if (fresh.empty()) continue;
    const double close = fresh.back().c;
    exchange_.append_candles(s.pair, s.minutes, std::move(fresh));
    // Each candle size has its own walk and close; only the first size sets the price, or they
    // would overwrite each other's.
    if (s.minutes == TIMEFRAMES.front().second) exchange_.set_price(s.pair, close);
  }
}

}  // namespace qm::test_exchange
