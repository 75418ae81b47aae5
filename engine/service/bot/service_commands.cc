// The bot commands of the service: pause, resume and a pass now.
#include <string>

#include "engine/core/engine.h"
#include "engine/service/bot/service.h"

namespace qm {
namespace {

bool has_reason(const std::optional<std::string>& r) { return r && !r->empty(); }

Json reason_json(const std::optional<std::string>& r) { return has_reason(r) ? Json(*r) : Json(nullptr); }

// Each pair's newest window close: the latest prices the bot has seen.
PriceMap latest_prices(const Runner& r) {
  PriceMap prices;
  for (const auto& [pair, window] : r.windows())
    if (!window.empty()) prices.set(pair, window.back().c);
  return prices;
}

}  // namespace

Json Service::pause() { return call([this] { return do_pause(); }); }
Json Service::resume() { return call([this] { return do_resume(); }); }
Json Service::tick_now() { return call([this] { return do_tick_now(); }); }

Json Service::do_pause() {
  Engine& eng = runner().eng();
  const std::optional<std::string> was = eng.paused_reason();
  if (!has_reason(was)) {
    eng.pause(std::string(USER_PAUSE));
    write_event("PAUSED by you — no new entries; exits and stops keep working");
    runner_->save();
  }
  Json out = Json::object();
  out["ok"] = true;
  out["paused"] = true;
  out["paused_reason"] = reason_json(eng.paused_reason());
  out["was"] = reason_json(was);
  return out;
}

Json Service::do_resume() {
  Engine& eng = runner().eng();
  const std::optional<std::string> was = eng.clear_pause();
  if (has_reason(was)) {
    // A breaker's pause measures the drawdown from here on: the peak becomes the equity
    // now, positions valued at the latest prices as everywhere else. The user's own pause
    // never moved the peak, so it is left alone.
    if (*was != USER_PAUSE) eng.set_peak(eng.equity(latest_prices(*runner_)));
    write_event("resumed by you (was: " + *was + ")");
    runner_->save();
  }
  Json out = Json::object();
  out["ok"] = true;
  out["paused"] = false;
  out["was"] = reason_json(was);
  return out;
}

Json Service::do_tick_now() {
  tick_now_ = true;
  runner().next_fetch = 0.0;
  publish_next_fetch();
  return Json::object({{"ok", true}});
}

}  // namespace qm
