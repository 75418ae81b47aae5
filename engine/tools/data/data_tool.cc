/*
 * Turns one command line into one action on a candle store: download, continuous recording, a
 * listing or a synthetic series. The options are checked first, then the timeframes and pairs are
 * read, and only then is the store opened, so a rejected command line never reaches the store. An
 * exchange client is made just for the two commands that download. Failures thrown once the store
 * is being opened or used become a message on env.err and status 1.
 */
#include "engine/tools/data/data_tool.h"

#include <CLI/CLI.hpp>

#include <exception>
#include <ostream>

#include "engine/core/candle_store.h"
#include "engine/core/history.h"
#include "engine/core/market.h"
#include "engine/core/synthetic.h"
#include "common/cli.h"
#include "common/text/json.h"

namespace qm {
namespace {

std::string trim(const std::string& s) {
  const char* blanks = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(blanks);
  // Text of blanks alone ends here, since substr would throw if given npos as its start.
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

// Empty parts are kept, so the result has at least one entry: empty text gives one empty string,
// and "a,,b" gives three parts. The callers decide what an empty part means.
std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    out.push_back(trim(text.substr(start, comma == std::string::npos ? comma : comma - start)));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// Left-aligns in `width` characters (UTF-8 code points), as a name column is lined up.
std::string pad_right(const std::string& s, size_t width) {
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte letter such
  // as é takes one column.
  size_t chars = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++chars;
  return chars >= width ? s : s + std::string(width - chars, ' ');
}

std::string pad_left(const std::string& s, size_t width) {
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

std::string summary_line(const CandleSeriesInfo& row) {
  return pad_right(row.pair, 9) + " " + pad_left(std::to_string(row.tf), 5) + "m " +
         pad_left(std::to_string(row.count), 6) + " candles  " +
         utc_minute_text(row.first_t).substr(0, 10) + " → " + utc_minute_text(row.last_t);
}

std::string counts_text(const PairCounts& counts) {
  Json obj = Json::object();
  for (const auto& [pair, n] : counts) obj[pair] = n;
  return text::py_text(obj);
}

}  // namespace

std::vector<std::string> parse_pairs(const std::string& text) {
  std::vector<std::string> out;
  // Stray commas do no harm here, but text of nothing else gives an empty list, unlike
  // parse_timeframes, which rejects an empty part.
  for (std::string& p : split_commas(text))
    if (!p.empty()) out.push_back(std::move(p));
  return out;
}

std::optional<std::vector<std::pair<std::string, int>>> parse_timeframes(const std::string& text,
                                                                         std::string* bad) {
  std::vector<std::pair<std::string, int>> out;
  // The word counts only when it is the whole text; in "all,1h" it is looked up as a key and
  // refused.
  if (trim(text) == "all") {
    for (const auto& [key, minutes] : TIMEFRAMES) out.emplace_back(std::string(key), minutes);
    return out;
  }
  // The order and any repeats are kept as typed. Empty text arrives as one empty key, which is
  // unknown, so a successful result from this loop has at least one entry.
  for (const std::string& key : split_commas(text)) {
    std::optional<int> minutes = timeframe_minutes(key);
    if (!minutes) {
      if (bad) *bad = key;
      return std::nullopt;
    }
    out.emplace_back(key, *minutes);
  }
  return out;
}

int run_data_tool(int argc, const char* const* argv, DataToolEnv& env) {
  CLI::App app("Quillmoor candle store", "quillmoor-data");
  std::string command;
  std::string pairs_text = "BTC/USD,ETH/USD";
  std::string tf_text = "4h";
  std::string data_dir;
  int64_t bars = 2000;
  app.add_option("command", command, "what to do")
      ->required()
      ->check(cli::choice({"fetch", "record", "summary", "synth"}));
  // A repeated option keeps its last value.
  app.add_option("--pairs", pairs_text, "pairs, comma separated")
      ->capture_default_str()
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option("--tf", tf_text, "15m, 1h, 4h, 1d (comma separated) or all")
      ->capture_default_str()
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option("--data-dir", data_dir, "folder of candles.db")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option("--bars", bars, "length of a synthetic series")
      ->check(cli::whole(1, MAX_SYNTHETIC_BARS))
      ->capture_default_str()
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  cli::add_version(app);
  // A status also comes back when nothing is wrong but the work is over, as for --help, which ends
  // with 0.
  if (auto status = cli::parse(app, argc, argv, env.out, env.err)) return *status;

  std::string bad;
  auto tfs = parse_timeframes(tf_text, &bad);
  if (!tfs) {
    env.err << "quillmoor-data: --tf: unknown timeframe '" << bad << "' — use 15m, 1h, 4h, 1d or all\n";
    return cli::USAGE_STATUS;
  }
  const std::vector<std::string> pairs = parse_pairs(pairs_text);

  try {
    // Without --data-dir the store gets no folder and makes its own choice.
    CandleStore store(data_dir.empty() ? std::nullopt
                                       : std::optional<std::filesystem::path>(data_dir));
    if (command == "fetch") {
      std::unique_ptr<OhlcSource> source = env.make_source();
      for (const auto& [key, minutes] : *tfs) {
        PairCounts counts = fetch_history(store, pairs, minutes, *source);
        // Flushed after each timeframe so that finished results show while the next download runs.
        env.out << key << " " << counts_text(counts) << "\n" << std::flush;
      }
    } else if (command == "record") {
      std::unique_ptr<OhlcSource> source = env.make_source();
      // Recording follows the first timeframe only; front() relies on parse_timeframes never
      // succeeding with an empty list.
      record_forever(store, pairs, tfs->front().second, *source, env.clock, env.stop_recording);
    } else if (command == "summary") {
      for (const CandleSeriesInfo& row : store.summary()) env.out << summary_line(row) << "\n";
    } else if (command == "synth") {
      SyntheticOptions options;  // pair SYN/USD, seed 7, start price 30000
      options.tf_min = tfs->front().second;
      options.n = bars;
      size_t n = store.upsert(options.pair, options.tf_min, synthetic(env.clock, options));
      env.out << "wrote " << n << " synthetic " << tf_text << " candles as " << options.pair
              << "\n";
    }
  } catch (const std::exception& e) {
    env.err << "error: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace qm
