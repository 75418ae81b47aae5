// A paper bot on candles downloaded from the test exchange: several passes, a stop, a
// resume after candles closed while it was off, more passes; its trades, equity points and
// event lines go on without a gap or a duplicate and equal those of a bot never stopped.
#include <gtest/gtest.h>

#include "common/log.h"
#include "engine/core/settings/record.h"
#include "engine/core/synthetic.h"
#include "common/testing/temp_dir.h"
#include "engine/service/exchange/kraken.h"
#include "engine/service/bot/runner.h"
#include "engine/service/testing/timed_signals.h"
#include "engine/tools/test_exchange/exchange.h"
#include "engine/tools/test_exchange/server.h"

namespace qm {
namespace {

constexpr int64_t H = 3600;
constexpr int64_t T0 = 1'650'002'400;  // a whole hour

class PaperRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeClock at_end(static_cast<double>(T0 + 200 * H));
    for (const char* pair : {"BTC/USD", "ETH/USD"}) {
      SyntheticOptions o;
      o.tf_min = 60;
      o.n = 200;
      o.seed = pair[0];
      o.start_price = 1000;
      series[pair] = synthetic(at_end, o);
      ASSERT_EQ(series[pair].front().t, T0);
    }
  }

  // The exchange's candles while candle k forms; the bot's clock half a minute into it.
  void at_candle(int64_t k) {
    for (const auto& [pair, cs] : series)
      exchange.set_candles(pair, 60, Candles(cs.begin(), cs.begin() + k + 1));
    clock.set(static_cast<double>(T0 + k * H + 30));
  }

  RunnerOptions options(const std::filesystem::path& dir) {
    RunnerOptions o;
    o.mode = Mode::paper;
    o.cfg = settings::merged({{"timeframe", "1h"},
                              {"pairs", {"BTC/USD", "ETH/USD"}},
                              {"sl_mode", "fixed"},
                              {"tp_pct", 0.02},
                              {"consecutive_loss_pause", 0},
                              {"max_drawdown_pct", 0.0},
                              {"daily_loss_limit_pct", 0.0}});
    o.data_dir = dir;
    o.clock = &clock;
    o.candle_source = &client;
    o.signals = testing::timed_signals(H, 5, 2);
    return o;
  }

  struct Records {
    std::vector<Trade> trades;
    EquityPoints equity;
    std::vector<std::string> events;
  };
  static Records records(Runner& r) {
    return {r.state().trades(), r.state().equity(), r.state().events(100000)};
  }

  LogCapture quiet;
  OrderedMap<Candles> series;
  FakeClock exchange_clock{static_cast<double>(T0)};
  test_exchange::TestExchange exchange{&exchange_clock};
  test_exchange::TestExchangeServer server{exchange};
  FakeClock client_clock;
  KrakenSpot client{KrakenOptions{.base_url = server.url(), .clock = &client_clock}};
  FakeClock clock;
};

TEST_F(PaperRunnerTest, StopAndResumeContinueTheRecordsWithoutGapOrDuplicate) {
  testing::TempDir stopped, unbroken;

  at_candle(50);
  Records before;
  {
    Runner r(options(stopped.path()));
    for (int64_t k = 50; k <= 80; ++k) {
      at_candle(k);
      EXPECT_EQ(r.tick(), 2) << k;
    }
    r.save();  // as the service stops a bot: a final save, then close
    before = records(r);
    r.close();
  }
  // Off while candles 80 to 89 closed.
  at_candle(90);
  {
    Runner r(options(stopped.path()));
    Records resumed = records(r);
    EXPECT_EQ(resumed.events, before.events);  // a plain resume adds no line
    EXPECT_EQ(r.tick(), 2 * 10);
    for (int64_t k = 91; k <= 120; ++k) {
      at_candle(k);
      EXPECT_EQ(r.tick(), 2) << k;
    }
    r.close();
  }

  at_candle(50);
  {
    Runner r(options(unbroken.path()));
    for (int64_t k = 50; k <= 120; ++k) {
      at_candle(k);
      r.tick();
    }
    r.close();
  }

  RunnerOptions o = options(stopped.path());
  o.fetch = false;
  Runner a(std::move(o));
  o = options(unbroken.path());
  o.fetch = false;
  Runner b(std::move(o));
  Records got = records(a), want = records(b);
  EXPECT_GT(got.trades.size(), 10u);
  EXPECT_EQ(got.trades, want.trades);
  EXPECT_EQ(got.equity, want.equity);
  EXPECT_EQ(got.events, want.events);
  // One equity point per hour from the first stepped candle (49) to the last (119).
  ASSERT_EQ(got.equity.size(), 71u);
  for (size_t k = 0; k < got.equity.size(); ++k)
    EXPECT_EQ(got.equity[k].first, T0 + (49 + static_cast<int64_t>(k)) * H);
}

}  // namespace
}  // namespace qm
