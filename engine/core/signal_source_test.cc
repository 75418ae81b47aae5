/*
 * Compares the source with a PairSignals built directly from the same settings and candles, bar by
 * bar, and checks the error past the last bar.
 */
#include "engine/core/signal_source.h"

#include <gtest/gtest.h>

#include "common/clock.h"
#include "engine/core/errors.h"
#include "engine/core/settings/record.h"
#include "engine/core/synthetic.h"

namespace qm {
namespace {

TEST(PairSignalSource, AnswersAsPairSignalsInTheEnginesWords) {
  FakeClock clock;
  SyntheticOptions opts;
  opts.n = 600;
  opts.seed = 11;
  Candles cs = synthetic(clock, opts);
  for (const char* engine : {"trend", "breakout", "dip", "rules"}) {
    // Futures mode lets trend and breakout signal shorts as well; switching off the trend filter
    // and the ADX gate leaves fewer reasons to block an entry.
    Json cfg = settings::merged({{"entry_engine", engine},
                                 {"market_mode", "futures"},
                                 {"trend_filter", "off"},
                                 {"require_adx", false}});
    auto source = pair_signals_factory()(cfg, cs);
    PairSignals direct(cfg, cs);
    int entries = 0;
    for (std::size_t i = 0; i < cs.size(); ++i) {
      auto want = direct.entry(i);
      auto got = source->entry(i);
      // Stops the test on a mismatch, so that want is not dereferenced empty below.
      ASSERT_EQ(got.has_value(), want.has_value()) << engine << " " << i;
      if (got) {
        EXPECT_EQ(to_text(*got), *want);
        ++entries;
      }
      for (Side side : {Side::kLong, Side::kShort}) {
        EXPECT_EQ(source->exit_signal(i, side), direct.exit_signal(i, to_text(side)));
        EXPECT_EQ(source->filters_ok(i, side), direct.filters_ok(i, to_text(side)));
      }
      EXPECT_EQ(source->in_session(i), direct.in_session(i));
      EXPECT_EQ(source->atr_at(i), direct.atr_at(i));
    }
    // Without a single entry, the comparison of sides above would never have run.
    EXPECT_GT(entries, 0) << engine;
  }
  auto source = pair_signals_factory()(settings::merged(), cs);
  EXPECT_THROW(source->entry(cs.size()), ValueError);
}

}  // namespace
}  // namespace qm
