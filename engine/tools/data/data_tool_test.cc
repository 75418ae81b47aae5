/*
 * Runs the data tool inside the test process and checks its exit status, its exact output, the
 * stored candles and the calls that reach a fake exchange source. The fixture clears both output
 * streams before each run, so a check sees the text of the latest command only. The folder, the
 * source and the counters last for a whole test, so a later run finds what an earlier one stored.
 */
#include "engine/tools/data/data_tool.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/candle_store.h"
#include "common/log.h"
#include "engine/core/testing/fake_ohlc_source.h"
#include "common/testing/temp_dir.h"

namespace qm {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr double NOW = 1'700'000'000.0;

class DataToolTest : public ::testing::Test {
 protected:
  // Runs the tool with `args` after the program name; --data-dir is the test's folder
  // unless `own_dir` is false.
  int run(std::vector<std::string> args, bool own_dir = true) {
    if (own_dir) {
      args.push_back("--data-dir");
      args.push_back(dir_.path().string());
    }
    // The pointers refer to the strings in args, so argv is built only after the last argument has
    // been added.
    std::vector<const char*> argv = {"quillmoor-data"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    out_.str("");
    err_.str("");
    // The stop function answers false once and then true, which lets record make two passes. The
    // count is not reset between runs of one test.
    DataToolEnv env{out_, err_, clock_, [this] { return make_source(); },
                    [this] { return ++passes_ >= 2; }};
    return run_data_tool(static_cast<int>(argv.size()), argv.data(), env);
  }

  std::unique_ptr<OhlcSource> make_source() {
    ++sources_made_;
    if (no_client_) throw std::runtime_error("the exchange client is not available yet");
    // The tool owns and destroys the source it is given, so it gets a thin wrapper; the fixture's
    // source stays alive and its recorded calls can be read afterwards.
    struct Borrowed : OhlcSource {
      explicit Borrowed(OhlcSource& s) : s(s) {}
      Candles ohlc(const std::string& p, int i, std::optional<int64_t> since) override {
        return s.ohlc(p, i, since);
      }
      OhlcSource& s;
    };
    return std::make_unique<Borrowed>(source_);
  }

  CandleStore store() { return CandleStore(dir_.path()); }

  testing::TempDir dir_;
  FakeClock clock_{NOW};
  testing::FakeOhlcSource source_;
  LogCapture log_;
  std::ostringstream out_, err_;
  int sources_made_ = 0;
  int passes_ = 0;
  bool no_client_ = false;
};

TEST_F(DataToolTest, SynthWritesTheFirstTimeframeAsSynUsd) {
  EXPECT_EQ(run({"synth"}), 0);
  EXPECT_EQ(out_.str(), "wrote 2000 synthetic 4h candles as SYN/USD\n");
  EXPECT_EQ(run({"synth", "--tf", "1h,4h", "--bars", "50"}), 0);
  EXPECT_EQ(out_.str(), "wrote 50 synthetic 1h,4h candles as SYN/USD\n");
  // The default 4h series is still there after the second run, because series are kept apart by
  // timeframe (240 and 60 minutes).
  EXPECT_EQ(store().load("SYN/USD", 240).size(), 2000u);
  EXPECT_EQ(store().load("SYN/USD", 60).size(), 50u);
  EXPECT_EQ(sources_made_, 0);
}

TEST_F(DataToolTest, SummaryLinesAreAligned) {
  CandleStore s = store();
  // These open at 23:00 on 14 November and at midnight UTC on the 15th; the summary shows only the
  // date for the first candle but date and minute for the last.
  s.upsert("BTC/USD", 60, {{1'700'002'800, 1, 1, 1, 1, 1}, {1'700'006'400, 1, 1, 1, 1, 1}});
  s.upsert("LINK/USD", 1440, {{1'699'920'000, 1, 1, 1, 1, 1}});
  EXPECT_EQ(run({"summary"}), 0);
  EXPECT_EQ(out_.str(),
            "BTC/USD      60m      2 candles  2023-11-14 → 2023-11-15 00:00\n"
            "LINK/USD   1440m      1 candles  2023-11-14 → 2023-11-14 00:00\n");
}

TEST_F(DataToolTest, FetchPullsEveryTimeframeThroughOneClient) {
  source_.answers["BTC/USD"] = {{3600, 1, 1, 1, 1, 1}, {7200, 1, 1, 1, 1, 1}};
  // The blank and the trailing entry are dropped, leaving two pairs. Two timeframes with two pairs
  // make four calls, all pairs of 1h before those of 4h.
  EXPECT_EQ(run({"fetch", "--tf", "1h,4h", "--pairs", " BTC/USD, ,ETH/USD,"}), 0);
  EXPECT_EQ(out_.str(),
            "1h {'BTC/USD': 1, 'ETH/USD': 0}\n"
            "4h {'BTC/USD': 1, 'ETH/USD': 0}\n");
  EXPECT_EQ(sources_made_, 1);
  ASSERT_EQ(source_.calls.size(), 4u);
  EXPECT_EQ(source_.calls[1].pair, "ETH/USD");
  EXPECT_EQ(source_.calls[2].interval, 240);
  EXPECT_THAT(log_.messages(), ElementsAre(HasSubstr("BTC/USD 60m: +1"), HasSubstr("ETH/USD 60m"),
                                           HasSubstr("BTC/USD 240m"), HasSubstr("ETH/USD 240m")));
}

TEST_F(DataToolTest, RecordRunsOnTheFirstTimeframeOnly) {
  EXPECT_EQ(run({"record", "--tf", "15m,1d", "--pairs", "SOL/USD"}), 0);
  // One pair over two passes gives two calls; the 1d timeframe adds none.
  ASSERT_EQ(source_.calls.size(), 2u);
  EXPECT_EQ(source_.calls[0].interval, 15);
  EXPECT_EQ(source_.calls[0].pair, "SOL/USD");
}

TEST_F(DataToolTest, UnknownTimeframeIsAUsageError) {
  // The cases are a lone unknown key, an unknown key after a good one, "all" inside a list, and
  // empty text.
  for (const char* tf : {"2h", "1h,2h", "all,1h", ""}) {
    EXPECT_EQ(run({"fetch", "--tf", tf}), 2) << tf;
    EXPECT_THAT(err_.str(), HasSubstr("' — use 15m, 1h, 4h, 1d or all\n"));
  }
  run({"synth", "--tf", "2h"});
  EXPECT_EQ(err_.str(), "quillmoor-data: --tf: unknown timeframe '2h' — use 15m, 1h, 4h, 1d or all\n");
  // Holds even though fetch and synth both ran, because the timeframes are checked before the
  // store is opened.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "candles.db"));
  EXPECT_TRUE(source_.calls.empty());
}

TEST_F(DataToolTest, TimeframeAndPairLists) {
  std::string bad;
  auto all = parse_timeframes("all", &bad);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 4u);
  EXPECT_EQ(all->back(), (std::pair<std::string, int>{"1d", 1440}));
  EXPECT_EQ(*parse_timeframes("4h, 15m", &bad),
            (std::vector<std::pair<std::string, int>>{{"4h", 240}, {"15m", 15}}));
  EXPECT_FALSE(parse_timeframes("4h,30m", &bad));
  EXPECT_EQ(bad, "30m");
  EXPECT_THAT(parse_pairs(",BTC/USD ,  , ETH/USD"), ElementsAre("BTC/USD", "ETH/USD"));
  EXPECT_TRUE(parse_pairs(" , ").empty());
}

TEST_F(DataToolTest, UsageErrorsAndFailures) {
  EXPECT_EQ(run({"bogus"}), 2);
  EXPECT_EQ(run({}), 2);
  EXPECT_EQ(run({"synth", "--bars", "many"}), 2);
  EXPECT_EQ(run({"--help"}, false), 0);
  EXPECT_THAT(out_.str(), HasSubstr("Quillmoor candle store"));
  // A repeated option keeps its last value.
  EXPECT_EQ(run({"synth", "--bars", "5", "--bars", "7"}), 0);
  EXPECT_EQ(out_.str(), "wrote 7 synthetic 4h candles as SYN/USD\n");

  no_client_ = true;
  // The client is made inside the tool's try block, so its failure ends in status 1 and a message,
  // not in an exception that reaches the test.
  EXPECT_EQ(run({"fetch"}), 1);
  EXPECT_EQ(err_.str(), "error: the exchange client is not available yet\n");
  // The fixture's folder is left out here: it would be added as a later --data-dir, and the last
  // value wins.
  EXPECT_EQ(run({"summary", "--data-dir", (dir_.path() / "missing").string()}, false), 1);
  EXPECT_THAT(err_.str(), HasSubstr("error: cannot open"));
}

}  // namespace
}  // namespace qm
