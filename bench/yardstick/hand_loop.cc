// The yardstick of the whole-process backtest benchmark: a minimal hand-written backtest
// that makes the same synthetic candles as the backtest tool (same generator, pair k gets
// seed + k) and runs an EMA-cross entry with an ATR stop over them, one pass, no records.
// Usage: quillmoor-hand-loop <pairs> <bars> <seed>; prints the final equity.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/clock.h"
#include "engine/core/synthetic.h"

namespace {

constexpr int FAST = 12, SLOW = 26, ATR_LEN = 14;
constexpr double ATR_MULT = 2.5, RISK = 0.01, FEE = 0.0026;

// What the loop keeps per pair: running averages, the ATR and the open position.
struct PairState {
  double ema_f = 0, ema_s = 0, atr = 0, prev_close = 0;
  double qty = 0, stop = 0;
  bool was_above = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: quillmoor-hand-loop <pairs> <bars> <seed>\n");
    return 2;
  }
  const int pairs = std::atoi(argv[1]);
  const long bars = std::atol(argv[2]);
  const long seed = std::atol(argv[3]);
  qm::SystemClock& clock = qm::SystemClock::instance();
  std::vector<qm::Candles> candles;
  for (int k = 0; k < pairs; ++k) {
    qm::SyntheticOptions o;
    o.n = bars;
    o.seed = seed + k;
    candles.push_back(qm::synthetic(clock, o));
  }
  const double af = 2.0 / (FAST + 1), as = 2.0 / (SLOW + 1);
  std::vector<PairState> st(static_cast<std::size_t>(pairs));
  double cash = 10000.0;
  for (long i = 0; i < bars; ++i) {
    for (int k = 0; k < pairs; ++k) {
      const qm::Candle& c = candles[static_cast<std::size_t>(k)][static_cast<std::size_t>(i)];
      PairState& p = st[static_cast<std::size_t>(k)];
      if (i == 0) {
        p.ema_f = p.ema_s = p.prev_close = c.c;
        p.atr = c.h - c.l;
        continue;
      }
      const double tr = std::fmax(c.h - c.l, std::fmax(std::fabs(c.h - p.prev_close),
                                                         std::fabs(c.l - p.prev_close)));
      p.atr += (tr - p.atr) / ATR_LEN;
      p.ema_f += af * (c.c - p.ema_f);
      p.ema_s += as * (c.c - p.ema_s);
      p.prev_close = c.c;
      const bool above = p.ema_f > p.ema_s;
      const bool warm = i >= SLOW;
      if (p.qty > 0 && (c.l <= p.stop || (warm && !above && p.was_above))) {
        const double px = c.l <= p.stop ? p.stop : c.c;
        cash += p.qty * px * (1 - FEE);
        p.qty = 0;
      } else if (p.qty == 0 && warm && above && !p.was_above) {
        const double dist = ATR_MULT * p.atr;
        const double qty = std::fmin(cash * RISK / dist, cash / pairs / c.c);
        if (qty > 0) {
          cash -= qty * c.c * (1 + FEE);
          p.qty = qty;
          p.stop = c.c - dist;
        }
      }
      p.was_above = above;
    }
  }
  double equity = cash;
  for (std::size_t k = 0; k < st.size(); ++k) equity += st[k].qty * candles[k].back().c;
  std::printf("%.2f\n", equity);
  return 0;
}
