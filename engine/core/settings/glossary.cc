/*
 * Holds the glossary as a fixed table and offers two ways to read it: one term by its key, or the
 * whole table as Json. The table consists of views onto string literals, so it owns no text and
 * nothing in it expires. Including the header here matters, because its extern declaration gives
 * the const array external linkage. Figures in the texts are typed in by hand and follow from one
 * another: the 1.6% break-even move is twice the 0.80% taker fee, so a change to the fees has to
 * be carried into both terms.
 */
#include "engine/core/settings/glossary.h"

#include <string>

namespace qm::settings {

// The fee numbers quoted here are those of the starting fee level (tier 1).
const std::array<GlossaryTerm, 23> GLOSSARY = {{
    {"candle", "Candle",
     "A candle is one block of time on the chart, such as four hours, with the price it opened "
     "at, its highest and lowest price, and where it closed. The bot only acts when a candle has "
     "finished, so on 4-hour candles it makes six decisions a day."},
    {"long", "Buying (long)",
     "Going long means buying a coin in the hope of selling it higher later. On spot the bot "
     "always buys first and sells later, so it can never lose more than the money it put in."},
    {"moving_average", "Average line",
     "The average closing price over the last so-many candles, drawn as a line that follows the "
     "price. A short average reacts quickly to every move; a long one is slower and steadier."},
    {"trend_cross", "Averages crossing",
     "When the short average crosses above the long one, prices have started to rise faster than "
     "before, which is read as the start of an uptrend. When it crosses back under, the trend is "
     "fading and it is the signal to get out."},
    {"momentum", "Momentum (ADX)",
     "ADX is a score from 0 to 100 for how strongly the price is trending, up or down. Under "
     "about 20 the market is mostly drifting sideways, and trend signals there often fail."},
    {"rsi", "RSI",
     "RSI is a gauge from 0 to 100 of how hard the price was pushed up or down lately. A low "
     "reading may mean a coin was sold too far too fast (oversold) and could bounce. It is a "
     "rough gauge, not a promise."},
    {"atr", "Typical movement (ATR)",
     "ATR is the average distance a coin's price travels within one candle. A stop based on it "
     "sits further away when the market is jumpy and closer when it is calm, so normal wiggles "
     "do not knock you out."},
    {"breakout", "Breakout",
     "A breakout is a close above the highest price of the recent candles, which can start a "
     "strong move. Most breakouts fail and fall back, so the few winners have to pay for the "
     "many small losses."},
    {"volume", "Volume",
     "Volume is how much of a coin changed hands during a candle. A move on heavy volume has "
     "more buyers behind it than one on light volume."},
    {"stop_loss", "Stop loss",
     "A stop loss is a standing order to sell if the price falls to a set level, which caps how "
     "much one trade can lose. Crypto trades around the clock, so it is the main protection "
     "while you are not watching."},
    {"take_profit", "Profit target",
     "A profit target is a set gain at which the bot sells. It banks winners before they can "
     "fade, but it also caps them: a trade that would have kept rising is sold early."},
    {"trailing_stop", "Trailing stop",
     "A trailing stop follows the price up at a set distance behind it and never moves down. "
     "It lets a winning trade keep running while locking in more of the gain as the price "
     "rises."},
    {"drawdown", "Drawdown",
     "Drawdown is how far the account has fallen from its best value so far, as a share of that "
     "best value. A drawdown of 20% means it is a fifth below its peak."},
    {"maker_taker", "Maker and taker fees",
     "An order that waits on the order book pays the cheaper maker fee; one that takes a price "
     "at once pays the dearer taker fee. At the starting fee level that is 0.40% against 0.80% "
     "of each order's value."},
    {"limit_market", "Limit and market orders",
     "A limit order names its price and waits for it, so it pays the lower fee but may never "
     "fill. A market order fills right away at whatever price is there, and pays the higher "
     "fee."},
    {"break_even", "Break-even move",
     "Every trade pays a fee to buy and another to sell, so the price has to move a little just "
     "to cover them. At the starting fee level, buying and selling at market needs a move of "
     "about 1.6% before a trade makes any money."},
    {"slippage", "Slippage",
     "Slippage is the gap between the price you expected and the price you actually got. It is "
     "larger in fast markets and in coins that trade thinly."},
    {"spot_futures", "Spot and futures",
     "On spot you buy and own the coin itself. Futures are contracts on the price: they let you "
     "bet on a fall (shorting) and borrow to trade bigger, and they cost a small holding fee."},
    {"leverage", "Leverage",
     "Leverage means borrowing to trade with more money than you have. It multiplies gains and "
     "losses alike: at 3 times, a 10% drop costs 30% of your stake."},
    {"grid", "Grid",
     "A grid sets buy orders at steps down a price range and sells each purchase one step "
     "higher, earning a little on every bounce. If the price leaves the range downward, it ends "
     "up holding everything it bought at a loss."},
    {"dca", "Averaging down (DCA)",
     "Averaging down buys more as the price falls, which lowers the average price paid, then "
     "sells everything on a small recovery. It wins often, but when the price keeps falling the "
     "rare loss is a big one."},
    {"equity", "Equity",
     "Equity is what the account is worth right now: the cash plus the current value of "
     "everything the bot holds."},
    {"post_only", "Post-only",
     "A post-only order is a limit order that the exchange cancels rather than let it fill at "
     "the dearer taker fee. When that happens, the bot sends a plain limit order instead."},
}};

// Keys are compared exactly, including case. The result points into the constant table, so callers
// may keep it for as long as the program runs and must not free it. An unknown key is an ordinary
// outcome, and the pointer has to be tested before use wherever the key is not known to exist.
const GlossaryTerm* glossary_term(std::string_view key) {
  // A plain scan from the top is enough for 23 entries. If two entries had the same key, the first
  // would be found here, while glossary_json would keep the text of the last, so keys have to stay
  // unique for the two to agree.
  for (const auto& term : GLOSSARY)
    if (term.key == key) return &term;
  // No entry matched, which is also the answer for an empty key as long as every entry has one.
  // The array's size is fixed at 23: removing an entry without lowering that number still compiles
  // and leaves a blank term with an empty key at the end.
  return nullptr;
}

// Builds a new object on each call, copying the titles and texts, so the caller may change the
// result without touching the table. The display order survives because the Json type keeps
// members in the order they were added; with sorted keys, "atr" would come before "candle".
Json glossary_json() {
  // Starts as an explicit object, so that the result would be {} and not null even if there were
  // no terms.
  Json out = Json::object();
  // The key becomes the member name and is not repeated inside the entry. Assigning through the
  // name adds the member the first time and would overwrite it on a repeat, so a duplicate key
  // would show up as fewer than 23 members.
  for (const auto& term : GLOSSARY)
    out[std::string(term.key)] = {{"title", term.title}, {"text", term.text}};
  return out;
}

}  // namespace qm::settings
