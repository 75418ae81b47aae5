// The settings commands of the service: a settings change (with the live bot's budget
// change and candle-size switch), the start of a waiting bot and the paper reset.
#include <algorithm>
#include <cmath>

#include "engine/core/errors.h"
#include "common/log.h"
#include "common/text/joined.h"
#include "common/text/number_text.h"
#include "engine/service/bot/settings_input.h"
#include "engine/service/store/state_aside.h"
#include "engine/service/bot/service.h"
#include "engine/service/store/state_store.h"

namespace qm {
namespace {

const Logger LOG("quillmoor.service");

// The log gets the full failure text on its own line under the message, while the ApiErrors thrown
// after a call of this carry just e.what().
void log_failure(const std::string& message, const std::exception& e) {
  LOG.error(message + "\n" + failure_text(e));
}

// The overrides of a request: a missing map counts empty.
Json overrides_of(const Json& patch) {
  if (patch.is_null()) return Json::object();
  // A list or a bare value is refused here, since the callers go on to read the patch as a map of
  // setting names.
  if (!patch.is_object()) throw ApiError(400, "body must be a JSON object");
  return patch;
}

// Sorted, so the answer doesn't depend on the order the request named its settings: pairs then
// ema_fast comes back as ["ema_fast","pairs"].
Json sorted_keys(const Json& map) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : map.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The overlay is one level deep: a value in over replaces the whole value in base. A patch with
// pairs ["BTC/USD"] over ["BTC/USD","ETH/USD"] therefore drops ETH/USD instead of joining the
// lists. base is a copy, so the caller's settings stay as they were.
Json overlaid(Json base, const Json& over) {
  for (const auto& [k, v] : over.items()) base[k] = v;
  return base;
}

// A missing or non-list pairs gives an empty list, and entries that aren't text are skipped. Order
// and repeats are kept, so a caller that needs each name once must see to it itself.
std::vector<std::string> pair_list(const Json& cfg) {
  std::vector<std::string> out;
  if (auto it = cfg.find("pairs"); it != cfg.end() && it->is_array())
    for (const Json& p : *it)
      if (p.is_string()) out.push_back(p.get<std::string>());
  return out;
}

// A missing key and a value that isn't text both give "". In the spot checks that counts as not
// spot, so a live bot is refused rather than let through.
std::string text_of(const Json& cfg, const char* key) {
  auto it = cfg.find(key);
  return it != cfg.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Unlike text_of there is no fallback: a budget read as 0 by mistake would move real money in the
// ledger, so a missing or unreadable number throws.
double number_of(const Json& cfg, const char* key) {
  auto it = cfg.find(key);
  auto v = it == cfg.end() ? std::nullopt : text::number(*it);
  if (!v) throw ValueError(std::string("setting ") + key + " must be a number");
  return *v;
}

// The shape shared by a change and a start; start_with adds "started" to it.
Json change_answer(const Json& changed, const Json& cfg) {
  Json out = Json::object();
  out["ok"] = true;
  out["changed"] = changed;
  out["config"] = cfg;
  return out;
}

}  // namespace

// ---- request threads ----

Json Service::patch_config(const Json& patch) {
  // The command gets its own copy of the patch. A request that gives up waiting gets a 504 while
  // its command still runs later, when the caller's patch may be gone.
  const Json m = overrides_of(patch);
  if (m.empty()) throw ApiError(400, "nothing to change");
  refuse_unknown_settings(m);
  // The trailing true lets the command through while the bot waits without a runner; an ordinary
  // call is answered 503 then. The state can change before the loop thread gets to the command, so
  // start_or_change looks again.
  if (waiting()) return call([this, m] { return start_or_change(m, false); }, std::nullopt, true);
  return call([this, m] { return do_change(m); });
}

Json Service::reset(const Json& patch) {
  // Refused before the body is read, so a live bot gives this answer whatever the patch holds.
  if (options_.mode == Mode::live)
    throw ApiError(400, "reset is for the simulation only — live state is never thrown away");
  const Json m = overrides_of(patch);
  refuse_unknown_settings(m);
  if (waiting()) return call([this, m] { return start_or_change(m, true); }, std::nullopt, true);
  return call([this, m] { return do_reset(m); });
}

// Starts a waiting bot on the settings it already has. A bot that isn't waiting gives nullopt, and
// a refused start becomes an answer with ok false instead of an exception.
std::optional<Json> Service::try_start() {
  if (!waiting()) return std::nullopt;
  try {
    return call([this] { return start_or_change(Json::object(), false); }, std::nullopt, true);
  } catch (const ApiError& e) {
    Json out = Json::object();
    out["ok"] = false;
    out["started"] = false;
    out["error"] = e.msg();
    return out;
  }
}

// ---- the loop thread ----

Json Service::start_or_change(const Json& patch, bool as_reset) {
  // Another command may have started the bot since the request saw it waiting; building a
  // second runner on the same state file would fork the bot, so the patch becomes an
  // ordinary change (or reset) of the running one.
  if (running_) {
    if (as_reset) return do_reset(patch);
    // An empty patch gets this far only from try_start, because patch_config refuses one. There is
    // nothing to change, so the running bot isn't rebuilt.
    if (patch.empty()) return change_answer(Json::array(), runner().cfg());
    return do_change(patch);
  }
  // These are the keys the patch named, even where the value equals the current one; do_change
  // compares values instead.
  return start_with(overlaid(current_cfg(), patch), sorted_keys(patch));
}

// Nothing is kept until the runner is built: a failure records startup_error_ and leaves
// initial_cfg_ alone, so refused settings aren't remembered for the next try.
Json Service::start_with(const Json& cfg, const Json& changed) {
  const Json merged = merged_or_400(cfg);
  if (options_.mode == Mode::live && text_of(merged, "market_mode") != "spot")
    throw ApiError(400, "live trading is spot only");
  std::unique_ptr<Runner> r;
  try {
    r = build(merged);
  } catch (const StartRefusal& e) {
    {
      std::lock_guard lock(mu_);
      // The raw text is stored, and the advice made from it goes into the answer only. A refusal
      // is something the user can put right, hence 400; other failures below are 500.
      startup_error_ = e.what();
    }
    throw ApiError(400, friendly_startup(std::string(e.what())).value_or(e.what()));
  } catch (const std::exception& e) {
    log_failure("start with new settings failed", e);
    {
      std::lock_guard lock(mu_);
      startup_error_ = failure_text(e);
    }
    throw ApiError(500, std::string("couldn't start the bot: ") + e.what());
  }
  set_runner(std::move(r));
  {
    std::lock_guard lock(mu_);
    initial_cfg_ = merged;
    startup_error_.reset();
  }
  // Set last, after the runner and its settings are in place, because start_or_change takes
  // running_ as leave to use runner().
  running_ = true;
  tick_now_ = true;
  LOG.info(mode_text(options_.mode) + " bot started (it was waiting)");
  Json out = change_answer(changed, merged);
  out["started"] = true;
  return out;
}

// Every check comes before the first step that touches the running bot, so a refusal leaves it
// trading as it was. Only then is the runner replaced, by switch_timeframe for a new candle size
// and by rebuild otherwise.
Json Service::do_change(const Json& patch) {
  Runner& r = runner();
  // A copy, because the runner that owns these settings is closed and replaced further down while
  // the fallback still needs them.
  const Json old_cfg = r.cfg();
  const Json new_cfg = merged_or_400(overlaid(old_cfg, patch));

  std::vector<std::string> changed_keys;
  // The merged settings are compared, not the patch, so a patch repeating a current value changes
  // nothing and costs no restart.
  for (const auto& [k, v] : new_cfg.items()) {
    auto it = old_cfg.find(k);
    if (it == old_cfg.end() || *it != v) changed_keys.push_back(k);
  }
  std::sort(changed_keys.begin(), changed_keys.end());
  const Json changed = changed_keys;
  if (changed_keys.empty()) return change_answer(changed, new_cfg);

  const bool live = options_.mode == Mode::live;
  const bool new_tf = new_cfg["timeframe"] != old_cfg["timeframe"];
  if (new_tf) {
    if (!live)
      throw ApiError(400, "the candle size can't change mid-run — use Reset to start a fresh "
                          "simulation on the new size");
    require_flat_for_switch();
  }
  if (live && text_of(new_cfg, "market_mode") != "spot")
    throw ApiError(400, "live trading is spot only");

  const Engine& eng = r.eng();
  // A pair may leave the list only when nothing is open on it. With BTC/USD and ETH/USD traded and
  // an order resting on ETH/USD, a patch to BTC/USD alone blocks ETH/USD. Adding pairs is not held
  // back.
  std::vector<std::string> busy;
  for (const Position& p : eng.positions()) busy.push_back(p.pair);
  for (const PendingOrder& o : eng.pending()) busy.push_back(o.pair);
  const std::vector<std::string> kept = pair_list(new_cfg);
  std::vector<std::string> blocked;
  for (const std::string& p : pair_list(old_cfg))
    if (std::find(kept.begin(), kept.end(), p) == kept.end() &&
        std::find(busy.begin(), busy.end(), p) != busy.end() &&
        std::find(blocked.begin(), blocked.end(), p) == blocked.end())
      blocked.push_back(p);
  if (!blocked.empty())
    throw ApiError(400, text::joined(blocked) + " still has an open trade or order — close it first");

  // A new live budget moves the same money in the ledger. The move is made by the new
  // runner, before its first save, so the budget and the money are saved together and only
  // once the bot runs on the new budget; a fallback to the old settings saves neither.
  std::function<void(Runner&)> on_built;
  if (live && new_cfg["live_budget_usd"] != old_cfg["live_budget_usd"]) {
    const double before = number_of(old_cfg, "live_budget_usd");
    const double after = number_of(new_cfg, "live_budget_usd");
    const double delta = after - before;
    // With a budget of 100 and 60 of it in a position, cash is 40. A budget of 30 gives 40 - 70 =
    // -30 and is refused; 60 gives exactly 0 and passes; 150 gives 90.
    if (r.broker().cash + delta < 0)
      throw ApiError(400, "budget can't go below what is already in open trades");
    const int64_t t = now_seconds();
    on_built = [delta, before, after, t](Runner& nr) {
      nr.broker().cash += delta;
      Engine& e = nr.eng();
      e.move_capital(delta);
      e.log(t, "live budget " + text::fixed(before, 2) + " → " + text::fixed(after, 2));
    };
  }

  if (new_tf) return switch_timeframe(new_cfg, old_cfg, changed, std::move(on_built));
  rebuild(new_cfg, old_cfg, std::move(on_built));
  return change_answer(changed, new_cfg);
}

// Counts the engine's positions, its pending orders and, on a live broker, the orders tracked
// there. The order figure is the sum of both lists, so an order held in both adds two to it.
void Service::require_flat_for_switch() {
  Runner& r = runner();
  const size_t held = r.eng().positions().size();
  size_t orders = r.eng().pending().size();
  if (LiveBroker* b = r.live_broker()) orders += b->tracked.size();
  if (held == 0 && orders == 0) return;
  std::vector<std::string> what;
  if (held > 0) what.push_back(std::to_string(held) + " open trade" + (held == 1 ? "" : "s"));
  if (orders > 0)
    what.push_back(std::to_string(orders) + " order" + (orders == 1 ? "" : "s") + " on Kraken");
  const std::string it = held + orders > 1 ? "them" : "it";
  throw ApiError(400, "the live bot can only switch chart speed with nothing open, and it has " +
                          text::joined(what, " and ") + ". Wait for " + it + " to close (or close " +
                          it + " on Kraken), then apply again.");
}

// The last resort after an earlier failure. first runs inside the try, so failing to put the file
// back takes the bot down just like a failed build.
void Service::restart_on(const Json& cfg, const std::function<void()>& first) {
  try {
    if (first) first();
    set_runner(build(cfg));
  } catch (const std::exception& e) {
    const std::string text = std::string("restart failed twice: ") + e.what();
    set_down(text);
    throw ApiError(500, text);
  }
}

void Service::rebuild(const Json& new_cfg, const Json& fallback_cfg,
                      std::function<void(Runner&)> on_built) {
  // Saved and closed before the next runner is built on the same state file, so the two don't hold
  // it together and the new one starts from the latest state.
  runner_->save();
  runner_->close();
  try {
    set_runner(build(new_cfg, std::move(on_built)));
    return;
  } catch (const std::exception& first) {
    log_failure("restart with new settings failed", first);
    const std::string first_msg = first.what();
    // No on_built here: the old settings come back with the old money. If this restart fails too,
    // its own 500 leaves from here and the message below isn't sent.
    restart_on(fallback_cfg);
    throw ApiError(500, "couldn't restart with the new settings (" + first_msg +
                            ") — still on the old ones");
  }
}

Json Service::switch_timeframe(const Json& new_cfg, const Json& old_cfg, const Json& changed,
                               std::function<void(Runner&)> on_built) {
  require_flat_for_switch();
  runner_->save();
  // The snapshot as saved, byte for byte what a failed switch puts back.
  const std::optional<Json> before = runner_->state().load();
  if (!before) throw ValueError("the state file holds no snapshot after a save");
  const std::filesystem::path path = runner_->state().path();
  Json moved;
  try {
    // A ValueError from either step ends in the 400 below, with the old runner still open and the
    // file as just saved.
    moved = retimed_snapshot(*before, new_cfg);
    // An order sent before a crash and not yet settled may be resting on the exchange.
    if (runner_->state().open_intent_count() > 0) throw ValueError("the bot has unsettled orders");
  } catch (const ValueError&) {
    throw ApiError(400, "the live bot can only switch chart speed with nothing open");
  }
  // Written through the old runner's store before it closes, so the build below finds a snapshot
  // already moved to the new candle size.
  runner_->state().put_snapshot(moved);
  note_change();
  runner_->close();

  const std::string old_tf = text_of(old_cfg, "timeframe");
  const std::string new_tf = text_of(new_cfg, "timeframe");
  try {
    set_runner(build(new_cfg, std::move(on_built)));
  } catch (const std::exception& first) {
    log_failure("chart speed switch failed", first);
    const std::string first_msg = first.what();
    // The old runner's store is closed by now, so the snapshot goes back through a store of its
    // own, closed again before restart_on builds.
    restart_on(old_cfg, [&] {
      StateStore store(path, clock_);
      store.put_snapshot(*before);
      store.close();
      note_change();
    });
    throw ApiError(500, "couldn't switch chart speed (" + first_msg + ") — still on " + old_tf);
  }

  write_event("chart speed " + old_tf + " → " + new_tf +
              ": nothing was open, so the live bot switched and carries on with the same money");
  std::vector<std::string> others;
  for (const Json& k : changed)
    if (k != "timeframe") others.push_back(k.get<std::string>());
  if (!others.empty()) write_event("settings changed: " + text::joined(others));
  runner_->save();
  tick_now_ = true;
  return change_answer(changed, new_cfg);
}

Json Service::do_reset(const Json& patch) {
  // Bad settings are refused here, before the old run is saved, closed or moved.
  const Json new_cfg = merged_or_400(overlaid(runner().cfg(), patch));
  const Json old_cfg = runner_->cfg();
  runner_->save();
  const std::filesystem::path path = runner_->state().path();
  // Set the old run aside, whole. The state file keeps a write-ahead log beside it, and
  // the read views may hold connections, so the log is folded into the file first and the
  // side files go with it; a name already taken (two resets in one second) gets a suffix.
  runner_->state().checkpoint();
  runner_->close();

  std::string moved_name;
  try {
    // Inside the try, so a hook that throws is handled like a failed move.
    if (options_.before_set_aside) options_.before_set_aside(path);
    moved_name = move_aside(path, now_seconds());
    note_change();
  } catch (const std::exception& e) {
    log_failure("couldn't set the state file aside", e);
    restart_on(old_cfg);
    throw ApiError(500, std::string("couldn't set the old run aside (") + e.what() +
                            ") — the bot carries on with it");
  }

  try {
    set_runner(build(new_cfg));
  } catch (const std::exception& e) {
    const std::string text = std::string("fresh start failed: ") + e.what();
    // There are no old settings to fall back on here: the old run's file has already been moved
    // away, so the bot goes down with the reason.
    set_down(text);
    throw ApiError(500, text);
  }
  {
    std::lock_guard lock(mu_);
    bars_stepped_ = 0;
  }
  Json out = Json::object();
  out["ok"] = true;
  out["moved_aside"] = moved_name;
  out["config"] = new_cfg;
  return out;
}

}  // namespace qm
