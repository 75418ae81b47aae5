/*
 * Reads a mode's saved snapshot as loose JSON, without starting a bot, and prints, edits or sets
 * aside the file behind it. The status print and the hand resume price open positions through one
 * shared helper, so both arrive at the same equity for the same file. The state commands check
 * that the file exists before they touch it. The smoke test stands apart: it runs from key to
 * client to broker to a small engine, and hands over its orders only once the broker is seen to be
 * validating.
 */
#include "engine/tools/live/dev_commands.h"

#include <cstring>
#include <cmath>
#include <iomanip>
#include <sstream>

#include "engine/core/candle_store.h"
#include "engine/core/errors.h"
#include "engine/core/market.h"
#include "engine/core/settings/record.h"
#include "common/text/number_text.h"
#include "engine/service/exchange/credentials.h"
#include "engine/service/bot/runner.h"
#include "engine/service/store/state_aside.h"
#include "engine/service/store/state_reader.h"
#include "engine/service/store/state_store.h"

namespace fs = std::filesystem;

namespace qm {
namespace {

// Gives the fallback for a missing key, for a parent that is no object and for a value that
// text::number cannot read, so an incomplete snapshot still prints.
double num(const Json& j, const char* key, double fallback = 0) {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  if (it == j.end()) return fallback;
  return text::number(*it).value_or(fallback);
}

// Lookups can be chained, because a miss at one level gives a null that the next call accepts. The
// result refers into j, so j has to outlive it.
const Json& member(const Json& j, const char* key) {
  // Static, since the function returns a reference and a local null would be gone by then.
  static const Json null_json;
  if (!j.is_object()) return null_json;
  auto it = j.find(key);
  return it == j.end() ? null_json : *it;
}

// NaN is how callers pass on a missing time, and it prints as "None". The size limit keeps the
// cast to int64_t in range.
std::string utc_minutes(double t) {
  if (!std::isfinite(t) || std::fabs(t) > 1e15) return "None";
  return utc_minute_text(static_cast<int64_t>(std::floor(t)));
}

// Both pads count bytes, not characters, and leave text that is already wide enough uncut.
std::string pad_left(const std::string& s, size_t n) { return s.size() >= n ? s : std::string(n - s.size(), ' ') + s; }
std::string pad_right(const std::string& s, size_t n) { return s.size() >= n ? s : s + std::string(n - s.size(), ' '); }
}  // namespace

// Gives an empty map when the pairs are no array or the timeframe is missing or unknown; a single
// bad pair is skipped and the others are still priced.
PriceMap snapshot_prices(const fs::path& data_dir, const Json& snap) {
  PriceMap out;
  const Json& cfg = member(snap, "cfg");
  const Json& pairs = member(cfg, "pairs");
  const Json& last_t = member(snap, "last_t");
  const Json& tf = member(cfg, "timeframe");
  if (!pairs.is_array() || !tf.is_string()) return out;
  auto minutes = timeframe_minutes(tf.get<std::string>());
  if (!minutes) return out;
  int tf_min = *minutes;
  CandleStore store(data_dir);
  for (const auto& p : pairs) {
    if (!p.is_string()) continue;
    std::string pair = p.get<std::string>();
    auto t = text::number(member(last_t, pair.c_str()));
    // Huge times are dropped before the cast below; 9e15 is well inside the range of int64_t.
    if (!t || std::fabs(*t) > 9e15) continue;
    int64_t until = static_cast<int64_t>(*t);
    if (until <= 0) continue;
    // last_t bounds the load, so candles stored after the bot's last step do not count. With
    // closes at T and T + 3600 and a last_t of T, the price is the close at T.
    Candles cs = store.load(pair, tf_min, 0, until);
    if (!cs.empty()) out.set(pair, cs.back().c);
  }
  return out;
}

void print_status(const fs::path& data_dir, Mode mode, std::ostream& out) {
  fs::path path = state_path(data_dir, mode);
  if (!fs::exists(path)) {
    out << "no " << mode_word(mode) << " state yet (" << path.string() << ")\n";
    return;
  }
  StateStore store(path);
  auto snap = store.load();
  if (!snap) {
    out << "state file is empty\n";
    return;
  }
  const Json& cfg = member(*snap, "cfg");
  PriceMap prices = snapshot_prices(data_dir, *snap);
  double equity = equity_of(*snap, prices);
  // The starting sum depends on the mode. When the setting is missing it is 0, and the percentage
  // below then prints "None" instead of dividing by zero; 6000 from a start of 7000 prints
  // -14.29%.
  double start = mode == Mode::live ? num(cfg, "live_budget_usd") : num(cfg, "sim_start_balance");
  const Json& broker = member(*snap, "broker");
  const Json& eng = member(*snap, "engine");
  std::vector<Trade> trades = store.trades();
  // Adds up closed trades only; the result of open positions shows in the equity and on their own
  // lines.
  double net = 0;
  for (const auto& t : trades) net += t.pnl;

  std::string upper = mode_text(mode);
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string pairs_text;
  if (member(cfg, "pairs").is_array())
    for (const auto& p : member(cfg, "pairs")) pairs_text += (pairs_text.empty() ? "" : ", ") + text::value_text(p);
  out << "═══ " << upper << "  " << text::value_text(member(cfg, "entry_engine")) << " @ "
      << text::value_text(member(cfg, "timeframe")) << "  " << pairs_text << "\n";
  std::string bars;
  if (member(*snap, "last_t").is_object())
    for (auto& [pair, t] : member(*snap, "last_t").items())
      bars += (bars.empty() ? "" : "  ") + pair + " " + utc_minutes(text::number(t).value_or(NAN));
  // NAN as the fallback makes a missing save time print "None" and not a date in 1970.
  out << "saved " << utc_minutes(num(*snap, "saved_at", NAN)) << " UTC   last bar " << bars << "\n";
  out << "equity $" << text::fixed(equity, 2) << "  (start $" << text::fixed(start, 2) << ", "
      << (start != 0 ? text::signed_percent(equity / start - 1, 2) : std::string("None")) << ")   cash $"
      << text::fixed(num(broker, "cash"), 2) << "   fees $" << text::fixed(num(broker, "fees_paid"), 2) << "   trades "
      << trades.size() << "  net $" << text::signed_fixed(net, 2) << "\n";
  if (trades.size() < 30)
    out << "⚠️  only " << trades.size() << " closed trades — not enough to judge the strategy\n";
  const Json& paused = member(eng, "paused_reason");
  if (paused.is_string())
    out << "⏸  PAUSED: " << paused.get<std::string>() << "  (clear it with: quillmoor-live resume --mode " << mode_word(mode)
        << ")\n";
  if (member(eng, "positions").is_array()) {
    for (const auto& pj : member(eng, "positions")) {
      Position p = position_from_json(pj);
      // A pair without a stored close is shown at its entry price.
      double px = prices.get(p.pair).value_or(p.entry);
      out << "  OPEN " << to_text(p.side) << " " << p.pair << " " << text::fixed(p.qty, 6) << " @ "
          << text::fixed(p.entry, 2) << "  now " << text::fixed(px, 2) << "  $" << text::signed_fixed(p.unrealized(px), 2)
          << "  stop " << (p.stop ? text::fixed(*p.stop, 2) : "None") << "  tp " << (p.tp ? text::fixed(*p.tp, 2) : "None")
          << "  [" << to_text(p.engine) << "]\n";
    }
  }
  if (member(eng, "pending").is_array()) {
    for (const auto& oj : member(eng, "pending")) {
      const Json& meta = member(oj, "meta");
      out << "  ORDER " << text::value_text(member(oj, "purpose")) << " " << text::value_text(member(oj, "side")) << " "
          << text::fixed(num(oj, "qty"), 6) << " " << text::value_text(member(oj, "pair")) << " @ "
          << (member(oj, "price").is_null() ? "None" : text::value_text(member(oj, "price")));
      // The exchange's id appears only once the order's meta holds it as a string.
      if (member(meta, "txid").is_string()) out << "  kraken " << member(meta, "txid").get<std::string>();
      out << "\n";
    }
  }
  // The sizes are unsigned, so the subtraction is made only above 10, where it cannot wrap: 12
  // trades start at index 2, 7 trades at 0.
  size_t from = trades.size() > 10 ? trades.size() - 10 : 0;
  for (size_t k = from; k < trades.size(); ++k) {
    const Trade& t = trades[k];
    out << "  " << utc_minute_text(t.closed_t) << " " << pad_right(std::string(to_text(t.side)), 5) << " "
        << pad_right(t.pair, 8) << " " << pad_left(text::fixed(t.entry, 2), 9) << " → " << pad_left(text::fixed(t.exit, 2), 9)
        << "  $" << pad_left(text::signed_fixed(t.pnl, 2), 8) << "  " << t.reason << "\n";
  }
  out << "recent events:\n";
  for (const auto& line : store.events(12)) out << "  " << line << "\n";
}

// Loads the snapshot, changes it in place and saves it whole, so settings, positions and orders
// are carried over as they were.
void resume_state(const fs::path& data_dir, Mode mode, const Clock& clock, std::ostream& out) {
  fs::path path = state_path(data_dir, mode);
  if (!fs::exists(path)) {
    out << "no state\n";
    return;
  }
  StateStore store(path, &clock);
  auto snap = store.load();
  if (!snap) {
    out << "no state\n";
    return;
  }
  // A reference into the snapshot: the assignments below change what save writes.
  Json& eng = (*snap)["engine"];
  // Copied before the reason is cleared, as the event and the printed line both quote it.
  std::string was = member(eng, "paused_reason").is_string() ? eng["paused_reason"].get<std::string>() : "None";
  eng["paused_reason"] = nullptr;
  eng["_loss_streak"] = 0;
  // The peak starts again from the equity now: positions at the prices the status print
  // shows, not at their entry, so that an open loss does not count as a fresh drawdown.
  eng["peak_equity"] = equity_of(*snap, snapshot_prices(data_dir, *snap));
  std::string line = utc_minute_text(whole_seconds(clock)) + " resumed by hand (was: " + was + ")";
  store.save(*snap, {}, {}, {line});
  out << "cleared pause (" << was << ")\n";
}

// Works on the file alone and opens no store. The clock's whole second goes into the new name.
fs::path reset_state(const fs::path& data_dir, Mode mode, const Clock& clock, std::ostream& out) {
  fs::path path = state_path(data_dir, mode);
  if (!fs::exists(path)) {
    out << "nothing to reset\n";
    return {};
  }
  const std::string name = move_aside(path, whole_seconds(clock));
  out << "moved " << path.filename().string() << " → " << name << "; next start is fresh\n";
  // The name comes back without its folder, so the folder is joined on for the caller.
  return path.parent_path() / name;
}

// False means no key, a failed balance call, a broker that does not validate, or a failed order.
// An exception after the balance step, for example from the ticker call, is not caught here and
// reaches the caller.
bool smoke(const std::string& pair, KrakenSpot* client_in, std::ostream& out, const SmokeBrokerMaker& make,
           const KeyEnv& env) {
  // Holds the client only when it is made here. Declared before the broker and engine, it is
  // destroyed after them, so the pointer they work through stays valid.
  std::unique_ptr<KrakenSpot> own;
  KrakenSpot* client = client_in;
  if (!client) {
    auto keys = load_credentials(env);
    if (!keys) {
      out << "no API key: set KRAKEN_API_KEY and KRAKEN_API_SECRET, or write ~/.quillmoor/credentials.json\n";
      return false;
    }
    KrakenOptions o;
    o.key = keys->key;
    o.secret = keys->secret;
    o.base_url = kraken::base_url_from_environment(env.developer);
    own = std::make_unique<KrakenSpot>(o);
    client = own.get();
  }
  try {
    Balances b = client->balance();
    // Stays 0 when the account lists no ZUSD.
    double usd = 0;
    for (const auto& [asset, amount] : b)
      if (asset == "ZUSD") usd = amount;
    out << "balance OK — USD " << text::fixed(usd, 2) << ", " << b.size() << " assets\n";
  } catch (const std::exception& e) {
    out << "balance FAILED: " << e.what() << "  (key needs 'Query' under Funds permissions)\n";
    return false;
  }
  double last = client->ticker(pair).last;
  Json cfg = settings::merged(Json::object({{"pairs", Json::array({pair})}}));
  std::unique_ptr<KrakenSpotBroker> broker =
      make ? make(cfg, *client) : std::make_unique<KrakenSpotBroker>(cfg, 0.0, *client, true, USERREF_SMOKE);
  // Trials only: an order sent without the validate flag would be real.
  if (!broker->validate_only) {
    out << "smoke refused: its orders would not be trials (the validate flag is not set) — nothing was sent\n";
    return false;
  }
  const PairInfo& r = broker->info(pair);
  out << pair << " last " << text::repr(last) << "  ordermin " << text::repr(r.ordermin) << "  costmin "
      << text::repr(r.costmin) << "  lot_decimals " << r.lot_decimals << "  pair_decimals " << r.pair_decimals << "\n";
  // Sized for the cheapest of the priced orders, the buy at half the price. With a last of 50000,
  // a costmin of 5 and an ordermin of 0.0001, the cost side gives 5 x 1.2 / 25000 = 0.00024, which
  // beats ordermin; the extra 1% makes it 0.0002424, worth 6.06 at 25000. A costmin of 0 counts as
  // 5.
  double qty = std::max(r.ordermin, (r.costmin != 0 ? r.costmin : 5.0) * 1.2 / (last / 2)) * 1.01;
  CandleMap candles;
  // One flat candle at the last price is all the history the engine gets.
  candles[pair] = {Candle{0, last, last, last, last, 0}};
  LiveEngine eng(cfg, *broker, candles);
  // The buy lies far below the market and the stop 20% below it; the market sell has no price. No
  // position is opened first: the sells merely carry a pos_id.
  const PendingOrder orders[] = {
      {pair, OrderSide::kBuy, qty, last / 2, Purpose::kEntry, 0, {.side = Side::kLong, .engine = EntryEngine::kTrend}},
      {pair, OrderSide::kSell, qty, 0.8 * last, Purpose::kProtect, 0, {.pos_id = 1}},
      {pair, OrderSide::kSell, qty, std::nullopt, Purpose::kExit, 0, {.pos_id = 1, .reason = "smoke"}},
  };
  bool all = true;
  for (const auto& o : orders) {
    eng.place(o);
    // Relies on place having appended the order, and is worked out anew each round because the
    // list may have changed after the previous send.
    size_t k = eng.pending().size() - 1;
    bool kept = broker->send(eng, k);
    // The order of the test matters: index k is read only when send reports that the order was
    // kept. A kept order without a txid still fails.
    bool ok = kept && KrakenSpotBroker::txid(eng.pending()[k]).has_value();
    // A failure does not end the loop, so the user sees a line for each of the three orders.
    all = all && ok;
    std::string last_event = eng.events().empty() ? "" : eng.events().back();
    out << (ok ? "OK  " : "FAIL") << " validate " << pad_right(std::string(to_text(o.purpose)), 8) << " → " << last_event
        << "\n";
  }
  out << (all ? "smoke passed — nothing was placed" : "smoke FAILED — read the lines above") << "\n";
  return all;
}

}  // namespace qm
