// SyntheticMarket: the test exchange's made-up market (make run's stand-in for the exchange).
// Every pair has a seeded walk per candle size whose candles reach the one forming at the
// clock's time; as the clock moves on, catch_up() carries each walk on to the candle now
// forming (the numbers a longer walk of the same seed makes) and sets the pair's price to
// its newest close, so a bot on it sees a new candle close at each real close time.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "engine/core/synthetic.h"
#include "engine/tools/test_exchange/exchange.h"

namespace qm::test_exchange {

class SyntheticMarket {
 public:
  // Candles in each answer's window: the 720 newest closed ones and the forming one.
  static constexpr int64_t WINDOW = 721;

  // Fills the exchange at once with every pair's candles and prices at the clock's time.
  SyntheticMarket(TestExchange& exchange, const Clock& clock);

  // Appends the candles that opened since the last call up to the one forming now, and
  // moves the prices of the pairs that got new ones. Safe to call from several threads.
  void catch_up();

  // The seeded walk of a pair (its place in PAIRS) and candle size, as the market makes it.
  static SyntheticOptions options(size_t pair_place, int minutes);

 private:
  struct Series {
    std::string pair;
    int minutes;
    SyntheticWalk walk;
  };

  TestExchange& exchange_;
  const Clock& clock_;
  std::mutex mu_;
  std::vector<Series> series_;
};

}  // namespace qm::test_exchange
