/*
 * Pulls candles from the source into the store, pair by pair, and repeats that on a timer. The
 * store's newest candle time drives each request, so progress lives in the store and a restart
 * resumes from there. A failed pull is logged and then waits for the next wake-up like a good one.
 */
#include "engine/core/history.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "engine/core/errors.h"
#include "common/log.h"

namespace qm {
namespace {

const Logger& data_log() {
  static const Logger log("quillmoor.data");
  return log;
}

// A pair listed twice keeps its first place and takes the later count.
void note_count(PairCounts& counts, const std::string& pair, int64_t n) {
  for (auto& [p, c] : counts) {
    if (p == pair) {
      c = n;
      return;
    }
  }
  counts.emplace_back(pair, n);
}

// On overflow the next candle time lies beyond int64_t, so t cannot be later than it.
bool more_than_one_candle_after(int64_t t, int64_t last, int tf_min) {
  int64_t next = 0;
  if (__builtin_add_overflow(last, int64_t{tf_min} * 60, &next)) return false;
  return t > next;
}

}  // namespace

PairCounts fetch_history(CandleStore& store, const std::vector<std::string>& pairs, int tf_min,
                         OhlcSource& source) {
  PairCounts counts;
  const std::string series_tail = " " + std::to_string(tf_min) + "m";
  for (const std::string& pair : pairs) {
    std::optional<int64_t> since = store.latest_t(pair, tf_min);
    Candles got = source.ohlc(pair, tf_min, since);
    // One answer holds at most 720 candles: when the store is further behind than that,
    // the candles in between are missing for good.
    if (since && !got.empty() && more_than_one_candle_after(got.front().t, *since, tf_min)) {
      data_log().warning(pair + series_tail + ": stored history has a gap — newest stored " +
                         utc_minute_text(*since) + ", first downloaded " +
                         utc_minute_text(got.front().t));
    }
    // Dropped before the write so a half-built candle is never stored; pop_back on an empty list
    // would be undefined.
    if (!got.empty()) got.pop_back();  // the newest candle is still forming
    size_t n = store.upsert(pair, tf_min, got);
    note_count(counts, pair, static_cast<int64_t>(n));
    // Read again after the write; a store still empty for the pair logs 1970-01-01 00:00.
    std::optional<int64_t> newest = store.latest_t(pair, tf_min);
    data_log().info(pair + series_tail + ": +" + std::to_string(n) + " candles (store now " +
                    utc_minute_text(newest.value_or(0)) + ")");
  }
  return counts;
}

double seconds_to_next_pull(double now, int tf_min) {
  if (tf_min <= 0) throw ValueError("candle size must be a positive number of minutes");
  if (!std::isfinite(now)) return 3600.0;
  double period = tf_min * 60.0;
  double into = std::fmod(now, period);
  // fmod keeps the sign of now, so a time before 1970 is shifted back into 0 .. period.
  if (into < 0) into += period;
  // 890 s into a 15-minute candle gives 900 - 890 + 15 = 25 s.
  return std::min(period - into + 15.0, 3600.0);
}

void record_forever(CandleStore& store, const std::vector<std::string>& pairs, int tf_min,
                    OhlcSource& source, Clock& clock, const std::function<bool()>& stop) {
  // Checked before the loop, whose catch blocks would otherwise log the first bad pull.
  if (tf_min <= 0) throw ValueError("candle size must be a positive number of minutes");
  for (;;) {
    try {
      fetch_history(store, pairs, tf_min, source);
    } catch (const std::exception& e) {
      data_log().warning(std::string("fetch failed: ") + e.what());
    } catch (...) {
      data_log().warning("fetch failed: unknown error");
    }
    clock.sleep(seconds_to_next_pull(clock.now(), tf_min));
    if (stop && stop()) return;
  }
}

}  // namespace qm
