/*
 * Runs the tool through run_backtest_tool on string streams, a clock that stands still and a
 * presets file in a temporary folder, then checks the exit status, the printed text and the JSON
 * written. Several tests build the expected text by making the same candles and run through
 * load_candles and backtest::run, so tool and engine must agree to the character. The fixture's
 * run() clears both streams first, so what a test reads afterwards belongs to its latest run. The
 * last test starts the built program through the shell instead, because its flushing at exit shows
 * only from outside the process.
 */
#include "engine/tools/backtest/backtest_tool.h"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/backtest.h"
#include "engine/core/candle_store.h"
#include "engine/core/errors.h"
#include "engine/core/market.h"
#include "engine/core/report.h"
#include "engine/core/settings/record.h"
#include "engine/core/synthetic.h"
#include "common/program_dir.h"
#include "common/testing/temp_dir.h"

namespace qm {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// With time fixed, the tool's synthetic series and the ones a test makes for itself carry the same
// candle times, and each run's printed duration is exactly 0.0s.
constexpr double NOW = 1'750'000'000.0;

class BacktestToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // "custom" has no fields, so its settings equal settings::merged() with nothing laid over,
    // which the tests that rebuild a run by hand rely on. It stands between the other two so that
    // the --all test sees it left out of the middle of the file.
    std::ofstream(presets_path()) << R"({
      "trend_rider": {"name": "Trend rider", "fields": {"entry_engine": "trend"}},
      "custom": {"name": "Custom", "fields": {}},
      "dip_buyer": {"name": "Dip buyer", "fields": {"entry_engine": "dip", "timeframe": "1h"}}
    })";
  }

  std::filesystem::path presets_path() const { return dir_.path() / "presets.json"; }
  std::string file(const char* name) const { return (dir_.path() / name).string(); }

  // Runs the tool with `args` after the program name, on the test's presets and folder.
  int run(std::vector<std::string> args) {
    args.push_back("--data-dir");
    args.push_back(dir_.path().string());
    // The pointers lead into the strings of args, so args must be complete before this loop: a
    // later push_back could move the strings and leave argv dangling.
    std::vector<const char*> argv = {"quillmoor-backtest"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    out_.str("");
    err_.str("");
    // ends_process keeps its default of false, since the test process lives on after the tool
    // returns.
    BacktestToolEnv env{out_, err_, clock_, presets_path()};
    return run_backtest_tool(static_cast<int>(argv.size()), argv.data(), env);
  }

  Json written(const char* name) {
    std::ifstream in(file(name));
    std::stringstream buf;
    buf << in.rdbuf();
    return text::parse(buf.str());
  }

  testing::TempDir dir_;
  FakeClock clock_{NOW};
  std::ostringstream out_, err_;
};

TEST_F(BacktestToolTest, SyntheticRunPrintsTheReport) {
  ASSERT_EQ(run({"--synthetic", "--bars", "300", "--seed", "11"}), 0) << err_.str();
  // The same run made by hand: pair k gets seed 11 + k.
  const Json cfg = settings::merged();
  CandleSource source;
  source.synthetic = true;
  source.bars = 300;
  source.seed = 11;
  LoadedCandles loaded = load_candles(cfg, source, clock_, err_);
  // The default record has two pairs, BTC/USD then ETH/USD, so ETH/USD is k = 1 and its seed is 11
  // + 1 = 12.
  ASSERT_EQ(loaded.candles.size(), 2u);
  SyntheticOptions eth;
  eth.n = 300;
  eth.seed = 12;
  EXPECT_EQ(loaded.candles["ETH/USD"], synthetic(clock_, eth));
  EXPECT_EQ(loaded.label, "SYNTHETIC 300 bars");
  backtest::Result r = backtest::run(cfg, loaded.candles);
  EXPECT_EQ(out_.str(), backtest::report("Custom", cfg, r, loaded.label) + "\n(0.0s)\n\n");
  EXPECT_THAT(out_.str(), StartsWith("═══ Custom  [SYNTHETIC 300 bars]  trend @ 4h  fees "
                                     "0.40%/0.80%  break-even/trade 0.80%\n"));

  ASSERT_EQ(run({"--synthetic", "--bars", "300", "--regime", "crash", "--trades", "--events"}), 0);
  EXPECT_THAT(out_.str(), StartsWith("═══ Custom  [SYNTHETIC 300 bars, regime=crash]  trend"));
}

TEST_F(BacktestToolTest, SyntheticPairsMadeSideBySideKeepTheirSeedsAndOrder) {
  // All ten pairs, named in reverse: pair k of the record gets seed + k, and the map keeps
  // the record's order whichever pair is made first.
  Json pairs = Json::array();
  // The reversed list differs from the order of PAIRS, so a map that fell back to the built-in
  // order would fail the name check below.
  for (auto it = PAIRS.rbegin(); it != PAIRS.rend(); ++it) pairs.push_back(std::string(*it));
  const Json cfg = settings::merged({{"pairs", pairs}, {"timeframe", "1h"}});
  CandleSource source;
  source.synthetic = true;
  source.bars = 400;
  source.seed = 40;
  LoadedCandles loaded = load_candles(cfg, source, clock_, err_);
  ASSERT_EQ(loaded.candles.size(), PAIRS.size());
  int64_t k = 0;
  for (const auto& [pair, candles] : loaded.candles) {
    ASSERT_EQ(pair, pairs[static_cast<std::size_t>(k)].get<std::string>());
    SyntheticOptions o;
    o.pair = pair;
    o.tf_min = 60;
    o.n = 400;
    // k goes up only after it is used: the first pair is checked with seed 40, the tenth with 49.
    o.seed = 40 + k++;
    EXPECT_EQ(candles, synthetic(clock_, o)) << pair;
  }
  // A series that cannot be made fails the load with its own error.
  source.regime = "sideways";
  // Calling load_candles directly passes by the command line, which turns this regime away as a
  // usage error. The bad kind thus reaches the making of the series, and its ValueError must come
  // through with its text unchanged.
  try {
    load_candles(cfg, source, clock_, err_);
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "unknown regime kind 'sideways'");
  }
}

TEST_F(BacktestToolTest, TradesAndEventsFollowTheReport) {
  ASSERT_EQ(run({"--synthetic", "--bars", "2500", "--set", "consecutive_loss_pause=0",
                 "--trades", "--events"}),
            0)
      << err_.str();
  const Json cfg = settings::merged({{"consecutive_loss_pause", 0}});
  CandleSource source;
  // Bars and seed stay at the defaults of CandleSource, 2500 and 7. The command above gives the
  // same bar count and no seed, so this also holds the tool's default seed to 7.
  source.synthetic = true;
  LoadedCandles loaded = load_candles(cfg, source, clock_, err_);
  backtest::Result r = backtest::run(cfg, loaded.candles);
  // Without a trade the loop below would add nothing, and the test would pass without having
  // compared a single trade line.
  ASSERT_FALSE(r.trades.empty());
  std::string expected = backtest::report("Custom", cfg, r, loaded.label) + "\n(0.0s)\n\n";
  for (const Trade& t : r.trades) expected += trade_line(t) + "\n";
  expected += "\n";
  for (const std::string& line : r.events) expected += line + "\n";
  expected += "\n";
  EXPECT_EQ(out_.str(), expected);
}

TEST_F(BacktestToolTest, TradeLineColumns) {
  // The trade earns 0.5 × (110 − 100) = 5, less 0.8 gives 4.2; over the entry value of 0.5 × 100 =
  // 50 that is the +8.40% expected. The opening time is midnight UTC of 2023-11-15, and the close
  // comes 8 hours later.
  Trade t{"BTC/USD", Side::kLong, EntryEngine::kTrend, 0.5, 100, 110, 1'700'006'400,
          1'700'006'400 + 8 * 3600, 4.2, 0.8, "signal"};
  EXPECT_EQ(trade_line(t),
            "  2023-11-15 00:00long BTC/USD    100.00 →    110.00  +8.40%  $   +4.20      8h  signal");
  // "short" fills the side column, so it touches the pair, where "long" leaves one space. The
  // result of −1234.5 over the same 50 gives −2469.00%, which widens its column and pushes the
  // rest of the line to the right.
  t.side = Side::kShort;
  t.pair = "LINK/USD";
  t.pnl = -1234.5;
  EXPECT_EQ(trade_line(t), "  2023-11-15 00:00shortLINK/USD   100.00 →    110.00  -2469.00%  "
                           "$-1234.50      8h  signal");
}

TEST_F(BacktestToolTest, AllRunsEveryPresetButCustomInFileOrder) {
  ASSERT_EQ(run({"--all", "--synthetic", "--bars", "300"}), 0) << err_.str();
  std::vector<std::string> headers;
  std::istringstream lines(out_.str());
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("═══")) headers.push_back(line.substr(0, line.find("  [")));
  // File order is not alphabetical order here, so sorted presets would fail too. A skipped
  // preset's header has no "  [" to cut at, so it would stay whole and not match either.
  EXPECT_EQ(headers, (std::vector<std::string>{"═══ Trend rider", "═══ Dip buyer"}));
}

TEST_F(BacktestToolTest, OverridesLayInOptionOrderAndTheJsonFile) {
  // The file sets pairs and timeframe, which --pairs and --tf replace, while max_positions is
  // given nowhere else and must survive as 2.
  std::ofstream(file("over.json")) << R"({"max_positions": 2, "timeframe": "1d",
                                         "pairs": ["DOT/USD"], "walk_forward": false})";
  ASSERT_EQ(run({"--synthetic", "--bars", "300", "--config", file("over.json"), "--pairs",
                 " BTC/USD ,SOL/USD", "--tf", "1h", "--fee-tier", "tier3", "--balance", "500",
                 "--futures", "--set", "leverage=3", "--set", "order_type=market", "--set",
                 "sim_regime_split=false", "--json", file("out.json")}),
            0)
      << err_.str();
  EXPECT_THAT(out_.str(), HasSubstr("\nwrote " + file("out.json") + "\n"));
  Json j = written("out.json");
  ASSERT_TRUE(j.contains("custom"));
  const Json& res = j["custom"];
  std::vector<std::string> keys;
  for (auto it = res.begin(); it != res.end(); ++it) keys.push_back(it.key());
  // These keys are not in alphabetical order, so the comparison also requires Json to keep them in
  // the order they were added.
  EXPECT_EQ(keys, (std::vector<std::string>{"config", "stats", "by_regime", "holdout", "trades",
                                            "equity"}));
  const Json& cfg = res["config"];
  // The spaces around " BTC/USD " in the option are trimmed away.
  EXPECT_EQ(cfg["pairs"], Json::array({"BTC/USD", "SOL/USD"}));
  EXPECT_EQ(cfg["timeframe"], "1h");
  EXPECT_EQ(cfg["max_positions"], 2);
  EXPECT_EQ(cfg["maker_fee_pct"], 0.0022);
  EXPECT_EQ(cfg["sim_start_balance"], 500.0);
  EXPECT_EQ(cfg["market_mode"], "futures");
  // --futures on its own brings a leverage of 2.0; the --set that follows it wins with 3.
  EXPECT_EQ(cfg["leverage"], 3);
  EXPECT_EQ(cfg["order_type"], "market");
  EXPECT_TRUE(res["by_regime"].is_null());
  EXPECT_EQ(res["holdout"], Json::object());
  EXPECT_EQ(res["stats"]["start"], 500.0);
  ASSERT_FALSE(res["equity"].empty());
  EXPECT_EQ(res["equity"][0].size(), 2u);

  // --futures alone takes leverage 2.0; a --balance of 0 keeps the settings' balance; both
  // splits on give a holdout of its two groups.
  ASSERT_EQ(run({"--synthetic", "--bars", "300", "--futures", "--balance", "0", "--json",
                 file("out2.json")}),
            0);
  // Taken by value, because the Json that written() returns is gone at the end of this statement
  // and a reference into it would dangle.
  Json k = written("out2.json")["custom"];
  EXPECT_EQ(k["config"]["leverage"], 2.0);
  EXPECT_EQ(k["config"]["sim_start_balance"], 1000.0);
  EXPECT_TRUE(k["by_regime"].is_object());
  std::vector<std::string> hk;
  for (auto it = k["holdout"].begin(); it != k["holdout"].end(); ++it) hk.push_back(it.key());
  EXPECT_EQ(hk, (std::vector<std::string>{"in_sample", "out_of_sample"}));
}

TEST_F(BacktestToolTest, StoredCandlesLeaveOutShortSeries) {
  {
    // The inner block closes this store before the tool opens the same folder. The candles are
    // stored under 240 minutes, the default 4h; 300 of them pass the minimum of 250, and 10 do
    // not.
    CandleStore store(dir_.path());
    SyntheticOptions o;
    o.n = 300;
    store.upsert("BTC/USD", 240, synthetic(clock_, o));
    o.n = 10;
    store.upsert("ETH/USD", 240, synthetic(clock_, o));
  }
  ASSERT_EQ(run({}), 0) << err_.str();
  EXPECT_THAT(err_.str(), StartsWith("!! ETH/USD 4h: only 10 candles"));
  EXPECT_THAT(err_.str(), HasSubstr("quillmoor-data fetch --pairs ETH/USD --tf 4h"));
  // 299 candles of 4 hours: 49.8 days.
  EXPECT_THAT(out_.str(), StartsWith("═══ Custom  [REAL Kraken data, 50 days]  trend @ 4h"));

  // A candle size with nothing stored skips the preset; a run that tested nothing fails.
  ASSERT_EQ(run({"--tf", "1d"}), 1);
  // The skip notice takes the report's place on out, while the line that explains status 1 goes to
  // err.
  EXPECT_EQ(out_.str(),
            "═══ Custom  — skipped: no 1d candles for BTC/USD, ETH/USD.\n"
            "quillmoor-data fetch --pairs BTC/USD,ETH/USD --tf 1d\n\n");
  EXPECT_THAT(err_.str(), ::testing::EndsWith("\nnothing was tested: no preset had candles to run on\n"));
}

TEST_F(BacktestToolTest, FailuresAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  // Status 2 marks a value the option itself refuses, before any candles are looked for: the
  // folder holds none, yet these cases do not end as "nothing was tested". Status 1 covers what
  // fails later, including a malformed --set. The values trend and 1h begin as a JSON literal or
  // number does (true, 1) and are refused, while market and limit pass as plain text elsewhere in
  // these tests. "-5" is read as the value of --bars, not as another option.
  const Case cases[] = {
      {{"--preset", "nope"}, 1, "unknown preset 'nope'"},
      {{"--synthetic", "--set", "entry_engine=trend"}, 1, "not valid JSON"},
      {{"--synthetic", "--set", "timeframe=1h"}, 1, "not valid JSON"},
      {{"--synthetic", "--set", "max_positions"}, 1, "--set needs key=value"},
      {{"--synthetic", "--pairs", "BTC/USD,"}, 1, "bad config:"},
      {{"--synthetic", "--config", "/no/such/file.json"}, 1, "cannot read the settings file"},
      {{"--tf", "2h"}, 2, "--tf"},
      {{"--regime", "sideways"}, 2, "--regime"},
      {{"--bars", "many"}, 2, "--bars: 'many' is not a whole number from 1 to 10000000"},
      {{"--bars", "0"}, 2, "--bars: '0' is not a whole number from 1 to 10000000"},
      {{"--bars", "-5"}, 2, "--bars: '-5' is not a whole number from 1 to 10000000"},
      {{"--synthetic", "--pairs", "BTC/USD,ETH/USD,BTC/USD"}, 1,
       "bad config: pairs lists BTC/USD more than once"},
      {{"--fee-tier", "tier99"}, 2, "--fee-tier"},
  };
  for (const Case& c : cases) {
    // Reads two arguments, so every case needs at least that many.
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    EXPECT_EQ(run(c.args), c.status);
    EXPECT_THAT(err_.str(), HasSubstr(c.message));
  }
  // A --set of a number, and a plain text, are taken; a key no setting has is kept with
  // one warning naming the nearest key, and the run goes on.
  ASSERT_EQ(run({"--synthetic", "--bars", "300", "--set", "max_positions=5", "--set",
                 "order_type=limit", "--set", "live_budget_us=200", "--json", file("s.json")}),
            0)
      << err_.str();
  // Comparing the whole of err shows that the misspelt key gives the only warning.
  EXPECT_EQ(err_.str(),
            "warning: --set live_budget_us: no setting has this key (nearest: live_budget_usd); it is kept "
            "but means nothing to the bot\n");
  Json cfg = written("s.json")["custom"]["config"];
  EXPECT_EQ(cfg["max_positions"], 5);
  EXPECT_EQ(cfg["order_type"], "limit");
  EXPECT_EQ(cfg["live_budget_us"], 200);
}

// The program ends without returning from main; all it wrote must still reach its files,
// with the tool's exit status.
TEST_F(BacktestToolTest, ProgramFlushesEverythingBeforeItEnds) {
  auto program = [&](const std::string& args) {
    // Paths are quoted here, but args goes in as it is because it holds several words; a caller
    // must quote the paths inside it.
    const std::string cmd = "'" + (program_dir() / "quillmoor-backtest").string() + "' " + args +
                            " > '" + file("out.txt") + "' 2> '" + file("err.txt") + "'";
    const int status = std::system(cmd.c_str());
    // std::system gives a wait status, not the exit code. A program ended by a signal yields −1,
    // which matches no expected status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  auto text_of = [&](const char* name) {
    std::ifstream in(file(name));
    std::stringstream buf;
    buf << in.rdbuf();
    return buf.str();
  };
  ASSERT_EQ(program("--synthetic --bars 400 --pairs BTC/USD,ETH/USD --trades --events --json '" +
                    file("r.json") + "'"),
            0)
      << text_of("err.txt");
  const std::string out = text_of("out.txt");
  EXPECT_THAT(out, StartsWith("═══ "));
  // This is the last line printed, so finding it shows that the tail of the buffered output was
  // flushed too.
  EXPECT_THAT(out, ::testing::EndsWith("\nwrote " + file("r.json") + "\n"));
  // Two pairs of 400 candles each give 800 equity points.
  EXPECT_EQ(written("r.json")["custom"]["equity"].size(), 800u);
  EXPECT_EQ(program("--synthetic --preset nope"), 1);
  EXPECT_EQ(text_of("err.txt"), "unknown preset 'nope'\n");
  // The shell empties out.txt on each start, so no text of the first run can remain here.
  EXPECT_EQ(text_of("out.txt"), "");
}

}  // namespace
}  // namespace qm
