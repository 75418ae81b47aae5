// Market basics shared by every module: the candle record, the offered pairs, the candle
// sizes and the UTC time texts of event lines.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm {

// One candle: bar open time (Unix seconds, UTC), open, high, low, close, volume.
struct Candle {
  int64_t t = 0;
  double o = 0, h = 0, l = 0, c = 0, v = 0;
  bool operator==(const Candle&) const = default;
};

using Candles = std::vector<Candle>;

// The coins on offer, in display order.
inline constexpr std::array<std::string_view, 10> PAIRS = {
    "BTC/USD", "ETH/USD", "SOL/USD", "XRP/USD", "ADA/USD",
    "LINK/USD", "DOGE/USD", "LTC/USD", "AVAX/USD", "DOT/USD"};

// Candle sizes: key to minutes, in display order.
inline constexpr std::array<std::pair<std::string_view, int>, 4> TIMEFRAMES = {
    {{"15m", 15}, {"1h", 60}, {"4h", 240}, {"1d", 1440}}};

// Minutes of a candle size key, or nullopt for an unknown key.
std::optional<int> timeframe_minutes(std::string_view key);

// True when the pair is one of PAIRS.
bool is_pair(std::string_view pair);

// "YYYY-MM-DD HH:MM" in UTC (16 characters), the time form of event lines.
inline constexpr std::size_t UTC_MINUTE_CHARS = 16;
std::string utc_minute_text(int64_t unix_seconds);
// The same text appended to out.
void append_utc_minute_text(std::string& out, int64_t unix_seconds);

// "YYYY-MM-DD HH:MM:SS" in UTC.
std::string utc_second_text(int64_t unix_seconds);

// Floor division for times and indices (rounds toward minus infinity).
inline int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

}  // namespace qm
