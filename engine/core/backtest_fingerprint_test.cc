// Whole-result fingerprints: seeded backtests of every entry engine, with and without the
// breakers, on candle times off the candle grid, with gaps and with many pairs, each pinned
// by the SHA-256 of its complete JSON result (statistics, every trade, every event line, the
// equity curve, the splits) and of its candles. Speed work must leave every one unchanged.
// To see what moved: QM_FINGERPRINT_DUMP=<folder> writes each result there, so two builds'
// folders can be compared with diff.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/text/json.h"
#include "engine/core/backtest.h"
#include "engine/core/settings/record.h"
#include "engine/core/synthetic.h"

namespace qm::backtest {
namespace {

// Builds candles from fixed seeds, runs each table row through the backtest and compares two
// SHA-256 digests with the pinned ones. A row's overrides are laid over the default settings, and
// the merged record then drives both the candle making and the run, so the two agree on timeframe
// and pairs. Candles and result are each turned into one JSON text, which is dumped on request and
// then hashed. The digest covers the exact text, so a change in number formatting or field order
// shows up just like a changed trade.
std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr), 1);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned int k = 0; k < len; ++k) {
    // The high half of each byte comes first, the usual hex order: byte 0x3f gives "3f". The
    // pinned digests are lower case, as is this alphabet.
    out += HEX[md[k] >> 4];
    out += HEX[md[k] & 15];
  }
  return out;
}

// How a case's candles are bent away from the plain synthetic series.
enum class Shape {
  kPlain,
  // The shift is constant within a pair, so candle spacing and rising order stay intact while
  // times of different pairs no longer coincide.
  kOffGrid,  // every time moved 1,337 s off the candle grid, each pair by a different amount
  kGapped,   // candles missing here and there, and the second pair starting later
};

// One pinned run. Rows are filled by position, so the field order here must match the table.
struct Case {
  // More than a label: it names the dump files, so it must be unique, and a name containing "chop"
  // changes the candles that make_candles builds.
  std::string name;
  // Only the settings that differ from the defaults; the test adds `pairs` itself.
  Json overrides;
  int pairs;
  int64_t bars;
  Shape shape;
  // Kept apart from the result's digest so that a failure shows whether the input moved or only
  // what was computed from it.
  std::string candles_sha;  // of the candles' JSON
  std::string result_sha;   // of the whole result's JSON
};

const Json BREAKERS_OFF = {
    {"consecutive_loss_pause", 0}, {"max_drawdown_pct", 0}, {"daily_loss_limit_pct", 0}};

// Lays `more` over `base`, with `more` winning on a shared key. The base is taken by value, so
// BREAKERS_OFF stays as it is for the next row. Only top-level keys are merged: a nested value is
// replaced whole.
Json with(Json base, const Json& more) {
  for (const auto& [k, v] : more.items()) base[k] = v;
  return base;
}

// The table is built once, on the first call, and handed out by reference. Rows with equal
// timeframe, pair count, bar count and shape get the same candles and so repeat the same candle
// digest, as "trend" and "trend_always" do; "dip" differs from them because it sets the timeframe
// to 1h.
const std::vector<Case>& cases() {
  const Json split = {{"sim_regime_split", false}, {"walk_forward", false}};
  static const std::vector<Case> table = {
      {"trend", Json::object(), 3, 3000, Shape::kPlain, "3fa214c3c6138eac47eb6307ba1dba8bded5a979986f1af36882b88a899ac69b",
       "7f649d64487b44b4160757bc89f7c56b29ce805ce9305432778e0f8948dfd50c"},
      {"trend_always", BREAKERS_OFF, 3, 3000, Shape::kPlain, "3fa214c3c6138eac47eb6307ba1dba8bded5a979986f1af36882b88a899ac69b",
       "bc7026de89ac288897f9e42b7de7c44aabaa617e2707d6e962b9d3a92dd2db19"},
      {"trend_no_split", split, 3, 3000, Shape::kPlain, "3fa214c3c6138eac47eb6307ba1dba8bded5a979986f1af36882b88a899ac69b",
       "edbc723215be48dfb217876d034905a6cbc4b43392017017124972648936e9b5"},
      {"trend_futures", with(BREAKERS_OFF, {{"market_mode", "futures"}, {"leverage", 2.0}}), 3,
       3000, Shape::kPlain, "3fa214c3c6138eac47eb6307ba1dba8bded5a979986f1af36882b88a899ac69b",
       "d9400ce50d22bba00ef4851549410fb713a197131e0a0b0184ac2ac4382db4a7"},
      {"breakout", {{"entry_engine", "breakout"}}, 3, 3000, Shape::kPlain, "3fa214c3c6138eac47eb6307ba1dba8bded5a979986f1af36882b88a899ac69b",
       "ef41955fdf9cd70958b0c0fdb92239a065bad2a09a25c842bf39d8505261189b"},
      {"breakout_always", with(BREAKERS_OFF, {{"entry_engine", "breakout"}}), 3, 3000,
       Shape::kPlain, "3fa214c3c6138eac47eb6307ba1dba8bded5a979986f1af36882b88a899ac69b",
       "237de1a64d53f38c36ac7f2a08a8fb9f0c7cc6114c218dfc8349ea65e00861de"},
      {"dip", {{"entry_engine", "dip"}, {"timeframe", "1h"}}, 3, 3000, Shape::kPlain, "aba26b1adab809c12aecdd852661959339dabcebe657b6062aac3c013e26a787",
       "6b407248ff22ec9508e94e9e2d867d427e969b8e6137864716ef8b64c6b28f89"},
      {"dip_always", with(BREAKERS_OFF, {{"entry_engine", "dip"}}), 3, 3000, Shape::kPlain, "3fa214c3c6138eac47eb6307ba1dba8bded5a979986f1af36882b88a899ac69b",
       "0266dc2917bf0c5b27ca97f3762caffb110b52e0d07bf529d5da6e7c82fb2151"},
      {"rules", with(BREAKERS_OFF, {{"entry_engine", "rules"}}), 3, 3000, Shape::kPlain, "3fa214c3c6138eac47eb6307ba1dba8bded5a979986f1af36882b88a899ac69b",
       "18e7d10756b6bead6c591dccb1a154b9df18ce1a5eac0c77d8d92e5e94c89e08"},
      {"grid", {{"entry_engine", "grid"}}, 3, 3000, Shape::kPlain, "3fa214c3c6138eac47eb6307ba1dba8bded5a979986f1af36882b88a899ac69b",
       "ff11a978c01921af5959afd27feafe2bb49c7ebf806927a91397f28c954e00cb"},
      {"grid_follow", with(BREAKERS_OFF, {{"entry_engine", "grid"}, {"grid_follow_up", true}}), 3,
       3000, Shape::kPlain, "3fa214c3c6138eac47eb6307ba1dba8bded5a979986f1af36882b88a899ac69b",
       "86407a14021953907bcd53486d087acb105326f07355505f658150ce75a66716"},
      {"dca", {{"entry_engine", "dca"}}, 3, 3000, Shape::kPlain, "3fa214c3c6138eac47eb6307ba1dba8bded5a979986f1af36882b88a899ac69b",
       "0df9cdd05f54fdd7092f72b11f2fd689d7bb2fb6e534850c596631f7fd5c3f0d"},
      {"dca_always", with(BREAKERS_OFF, {{"entry_engine", "dca"}}), 3, 3000, Shape::kPlain, "3fa214c3c6138eac47eb6307ba1dba8bded5a979986f1af36882b88a899ac69b",
       "4dbcdf7ec537c6e8d1fb34e184037da0df2981f4db04b69c64adc0119c859300"},
      {"trend_off_grid", BREAKERS_OFF, 3, 3000, Shape::kOffGrid, "bffc97d5ce0d6041a33e59304d275e4b0eb1fc071a9516b5a5ea66c244320182",
       "af1f417b9dbebbfef48446ab9fdf345c9c30a50ec6b26932e27acbb383a1bf0f"},
      {"grid_off_grid", with(BREAKERS_OFF, {{"entry_engine", "grid"}}), 3, 3000, Shape::kOffGrid,
       "bffc97d5ce0d6041a33e59304d275e4b0eb1fc071a9516b5a5ea66c244320182",
       "4cc18c5a1faa0a6bd58fc8ec8f085b4fafd7b4a94fd78629b1f49120f84a2a77"},
      {"dca_off_grid", with(BREAKERS_OFF, {{"entry_engine", "dca"}, {"timeframe", "1h"}}), 3, 3000,
       Shape::kOffGrid, "0d8643804e5c5316c1d3808ea04971d798aa58af91b28266fbf2d030893b43f5",
       "1717d3ac8e9ace7f19d15377bb8614fe9d862a9d3859fe9aad0533f2f750e53c"},
      {"trend_gapped", Json::object(), 3, 3000, Shape::kGapped, "1372448dfe124348dde20d61a5cafc30f25294811478f631645f5664598f7d19",
       "25e3f7bc87213441e08024e26204047c60b0fc76768b9c34e5aa6025f274fef7"},
      {"grid_gapped", with(BREAKERS_OFF, {{"entry_engine", "grid"}}), 3, 3000, Shape::kGapped, "1372448dfe124348dde20d61a5cafc30f25294811478f631645f5664598f7d19",
       "44b6afda8045ddccdfd6dd5ea0ee9b75298dc88a3651693688e63953a511868c"},
      {"trend_ten_pairs", Json::object(), 10, 2000, Shape::kPlain, "378153dff9a123e564daa81f2d8180b0b05271cdb79eb6ded1e08b6d186ce8d9",
       "911f4325194275cd67c30381ec3d7bb2c1272f6ff0e5244a979b59c041cb7c69"},
      {"trend_ten_pairs_always", BREAKERS_OFF, 10, 2000, Shape::kPlain, "378153dff9a123e564daa81f2d8180b0b05271cdb79eb6ded1e08b6d186ce8d9",
       "b2a0debea4fba3245a669e0883433e087c65ae4433447a557b9a3033e5e9a116"},
      {"grid_ten_pairs_chop",
       with(BREAKERS_OFF, {{"entry_engine", "grid"}, {"max_positions", 10}}), 10, 2000,
       Shape::kPlain, "0a966ccd4de9c531925b0f8608a1aa92c6f943f36abce47a78790475787e6d19",
       "cda4ec51e999e8a4e7b69a6c8f4d7b91c9b951476ee4eaee926d8bcbbfc62378"},
      {"dca_ten_pairs", with(BREAKERS_OFF, {{"entry_engine", "dca"}}), 10, 2000, Shape::kPlain, "378153dff9a123e564daa81f2d8180b0b05271cdb79eb6ded1e08b6d186ce8d9",
       "d7ab658d27c8ea9f54e99dde30e6b10538cc83ea642013e1075c203de158744b"},
  };
  return table;
}

// Makes the candles of a row from its shape, its name and the merged settings. Each pair has its
// own seed, 7 for the first, 8 for the second and so on, which keeps the series different yet
// repeatable.
CandleMap make_candles(const Case& c, const Json& cfg) {
  // A fixed time keeps the wall clock out of the candles; with a moving one the digests could not
  // hold.
  FakeClock clock(1'750'000'000.0);
  CandleMap candles;
  // Read from the merged settings, so a row without a timeframe gets the default one. The value
  // must be a timeframe the lookup knows, since the result is dereferenced unchecked.
  const int tf = *timeframe_minutes(cfg["timeframe"].get<std::string>());
  const bool chop = c.name.find("chop") != std::string::npos;
  for (int k = 0; k < c.pairs; ++k) {
    SyntheticOptions o;
    o.n = c.bars;
    o.seed = 7 + k;
    o.tf_min = tf;
    // One regime spanning all the bars replaces the default mix.
    if (chop) o.regimes = std::vector<Regime>{{"chop", c.bars}};
    Candles cs = synthetic(clock, o);
    if (c.shape == Shape::kOffGrid) {
      // The first pair moves by 1337 s, the second by 1398 s and the third by 1459 s.
      for (Candle& x : cs) x.t += 1337 + 61 * k;
    } else if (c.shape == Shape::kGapped) {
      Candles kept;
      for (std::size_t i = 0; i < cs.size(); ++i) {
        // Of 3000 candles the second pair loses the first 600, so the run begins with that pair
        // absent.
        if (k == 1 && i < cs.size() / 5) continue;      // starts later
        // Both tests use the index in the full series, not in the kept one. The first drops
        // candles 13, 110, 207 and so on; the second drops 35 to 41, then 406 to 412. Dropping
        // leaves the times strictly rising, which run() demands.
        if (i % 97 == 13 || (i / 7) % 53 == 5) continue;  // holes of one and of seven candles
        kept.push_back(cs[i]);
      }
      cs = std::move(kept);
    }
    candles[std::string(PAIRS[static_cast<std::size_t>(k)])] = std::move(cs);
  }
  return candles;
}

// Writes each candle as [t, o, h, l, c, v] under its pair. This layout is part of the pinned
// digest, so changing it means new candle digests for every row.
std::string candles_text(const CandleMap& candles) {
  Json j = Json::object();
  for (const auto& [pair, cs] : candles) {
    Json list = Json::array();
    for (const Candle& x : cs) list.push_back(Json::array({x.t, x.o, x.h, x.l, x.c, x.v}));
    j[pair] = std::move(list);
  }
  return text::dump(j);
}

void dump_if_asked(const std::string& name, const std::string& body) {
  const char* dir = std::getenv("QM_FINGERPRINT_DUMP");
  // An empty variable counts as unset, so a normal run writes nothing.
  if (dir == nullptr || *dir == '\0') return;
  std::filesystem::create_directories(dir);
  // Binary mode stops newline translation, so the file holds the very bytes that were hashed.
  std::ofstream(std::filesystem::path(dir) / (name + ".json"), std::ios::binary) << body;
}

TEST(BacktestFingerprint, WholeResultsStayTheSame) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Json overrides = c.overrides;
    Json pairs = Json::array();
    for (int k = 0; k < c.pairs; ++k) pairs.push_back(PAIRS[static_cast<std::size_t>(k)]);
    // The first `pairs` names of PAIRS, in the same order make_candles uses, so every pair with
    // candles is also named in the settings and the stepping order is fixed.
    overrides["pairs"] = pairs;
    const Json cfg = settings::merged(overrides);
    const CandleMap candles = make_candles(c, cfg);
    const std::string ctext = candles_text(candles);
    const std::string rtext = text::dump(to_json(run(cfg, candles)));
    // Written before the comparisons, so the files are there for a failing row too.
    dump_if_asked(c.name + ".candles", ctext);
    dump_if_asked(c.name, rtext);
    // Read the two failures together: if this one fails, the candles changed and the result is
    // expected to differ as well; if only the next one fails, the change lies in the run, its
    // statistics or their JSON. Neither stops the loop, so one run reports all the rows that
    // moved.
    EXPECT_EQ(sha256_hex(ctext), c.candles_sha);
    EXPECT_EQ(sha256_hex(rtext), c.result_sha);
  }
}

}  // namespace
}  // namespace qm::backtest
