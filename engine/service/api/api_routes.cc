/*
 * Answers the engine's API calls. dispatch() matches method and path against the route table, and
 * the route id found picks a case in answer(), which reads through views_, hands changes to the
 * Service, or runs a backtest or key operation on the calling thread. ready_body() is a shorter
 * way for two GET paths and gives ready text instead of Json. Refusals made here are thrown as
 * ApiError with their HTTP status.
 */
#include "engine/service/api/api_routes.h"

#include "engine/core/settings/presets.h"
#include "engine/service/api_error.h"
#include "engine/service/api/backtest_route.h"
#include "engine/service/exchange/kraken.h"
#include "engine/service/bot/service.h"
#include "engine/service/api/views.h"
#include "engine/service/store/state_store.h"
#include "common/user_files/file_names.h"

namespace qm {
namespace {

Json ok_shutting_down() {
  Json out = Json::object();
  out["ok"] = true;
  out["shutting_down"] = true;
  return out;
}

// A text member of a body; missing or null counts as empty, anything else is refused.
std::string text_member(const Json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return "";
  if (!it->is_string()) throw ApiError(400, std::string(name) + " must be text");
  return it->get<std::string>();
}

}  // namespace

// Members are initialised in the order the class declares them. ready_ is built from views_ and
// the address of watch_, so both must stay declared before it.
EngineRoutes::EngineRoutes(Service& svc, RouteOptions options)
    : svc_(svc),
      options_(std::move(options)),
      views_(svc.mode(), svc.data_dir(), svc.candle_dir(), svc.clock()),
      watch_({state_path(svc.data_dir(), svc.mode()), svc.candle_dir() / files::CANDLES}),
      ready_(views_, svc, &watch_) {}

std::string EngineRoutes::mode() const { return mode_text(svc_.mode()); }

const std::vector<std::string>& EngineRoutes::listing() const { return route_lines(); }

// options_.env is borrowed, so an environment passed in must outlive the routes.
const KeyEnv& EngineRoutes::env() const { return options_.env ? *options_.env : KeyEnv::process(); }

// An unknown route counts as not slow; the 404 comes from dispatch().
bool EngineRoutes::slow(const ApiCall& call) const {
  auto match = match_route(call.method, call.path);
  return match && match->route->slow;
}

Json EngineRoutes::dispatch(const ApiCall& call) {
  auto match = match_route(call.method, call.path);
  if (!match) throw ApiError(404, "no route " + call.method + " " + call.path);
  // The name matched in the path goes along for all routes, but only apply_preset() uses it, as
  // the preset's key.
  return answer(match->route->id, call, match->name);
}

std::optional<std::string> EngineRoutes::ready_body(const ApiCall& call) {
  // Paths are compared whole and the query is not looked at. nullopt means there is no ready text
  // and the call has to go through dispatch().
  if (call.method != "GET") return std::nullopt;
  if (call.path == "/status") return ready_.status();
  if (call.path == "/positions") return ready_.positions();
  return std::nullopt;
}

Json EngineRoutes::answer(RouteId id, const ApiCall& call, const std::string& name) {
  // The settings the bot runs with or will start with, read only by the routes that use them.
  auto cfg = [this] { return svc_.current_cfg(); };
  switch (id) {
    case RouteId::status: return status_payload(views_, svc_);
    case RouteId::get_config: return config_payload(cfg());
    case RouteId::patch_config: return svc_.patch_config(parse_body(call.body));
    case RouteId::quick: return quick_payload(parse_body(call.body), cfg());
    case RouteId::presets: return presets_payload();
    case RouteId::apply_preset: return apply_preset(name, call.body);
    case RouteId::positions: return views_.positions();
    case RouteId::trades: return views_.trades(http::qint(call.query, "limit", 50, 1, 5000));
    case RouteId::equity: return views_.equity(http::qint(call.query, "limit", 2000, 1, 100000));
    case RouteId::events: return views_.events(http::qint(call.query, "limit", 50, 1, 1000));
    case RouteId::candles: {
      CandleQuery q{call.query.first("pair"), call.query.first("tf"), call.query.first("limit")};
      // Kept in a local because tf points into it. The configured timeframe is the default for a
      // query without one, and 4h stands in when the setting is absent or not text.
      const Json current = cfg();
      auto tf = current.find("timeframe");
      std::string default_tf = tf != current.end() && tf->is_string() ? tf->get<std::string>() : "4h";
      return candles_payload(svc_.candle_dir(), q, default_tf);
    }
    case RouteId::pause: return svc_.pause();
    case RouteId::resume: return svc_.resume();
    case RouteId::tick_now: return svc_.tick_now();
    case RouteId::reset: {
      Json body = parse_body(call.body);
      auto patch = body.find("patch");
      // Two body forms are taken: {"patch": {"timeframe": "1h"}} and {"timeframe": "1h"} hand the
      // same object to reset().
      return svc_.reset(patch != body.end() ? *patch : body);
    }
    case RouteId::backtest: {
      // Stays null when downloads are off or no maker was given; run_backtest() then works from
      // stored candles alone. The client lives for this one request.
      std::unique_ptr<KrakenSpot> downloads;
      if (svc_.fetch() && options_.make_public_client) downloads = options_.make_public_client();
      // Downloaded history may change the prices of the read answers, also when the run fails.
      struct Noted {
        ReadyAnswers& ready;
        bool wrote;
        // Runs when the case is left, by return or by exception. It goes by whether a client
        // existed, not by whether candles were really fetched, so a synthetic run with downloads
        // on is noted too.
        ~Noted() {
          if (wrote) ready.candles_written();
        }
      } noted{ready_, downloads != nullptr};
      return run_backtest(parse_body(call.body), svc_.candle_dir(), downloads.get(), svc_.clock(), svc_.market());
    }
    case RouteId::get_credentials: return key_status();
    case RouteId::save_credentials: return save_key(call.body);
    case RouteId::clear_credentials: return clear_credentials(env());
    case RouteId::logs: return read_log(options_.log_path, http::qint(call.query, "lines", 300, 1, 5000));
    case RouteId::shutdown:
      // The answer is built after this callback returns, so the callback must only signal the end;
      // one that waited for the server to stop would hold up its own answer.
      if (options_.shutdown) options_.shutdown();
      return ok_shutting_down();
  }
  // Reached only by a RouteId without a case above, as each case returns or throws.
  throw ApiError(404, "no route " + call.method + " " + call.path);
}

Json EngineRoutes::apply_preset(const std::string& key, const std::string& body_text) {
  Json presets;
  try {
    presets = settings::load_presets();
  } catch (const std::exception& e) {
    // Presets that can't be loaded are the server's failure, hence 500, while an unknown key below
    // is the caller's, hence 404.
    throw ApiError(500, failure_text(e));
  }
  auto preset = presets.find(key);
  if (preset == presets.end()) throw ApiError(404, "unknown preset '" + key + "'");
  Json fields = preset->value("fields", Json::object());
  Json body = parse_body(body_text);
  Json answer;
  // A waiting bot has no run that a new timeframe could break, so the fields are patched in
  // without asking for a reset.
  if (svc_.waiting()) {
    answer = svc_.patch_config(fields);
  } else {
    Json cfg = svc_.current_cfg();
    auto tf = fields.find("timeframe");
    Json current_tf = cfg.value("timeframe", Json());
    if (tf != fields.end() && *tf != current_tf) {
      auto reset = body.find("reset");
      // Only a JSON true agrees to the reset; 1 or "true" don't. Without it, a preset on 1h
      // candles is refused while the run uses 4h, so a run is not discarded by accident.
      if (reset == body.end() || !(reset->is_boolean() && reset->get<bool>())) {
        throw ApiError(400, preset->value("name", key) + " uses " + text::value_text(*tf) +
                                " candles and the current run uses " + text::value_text(current_tf) +
                                " — send {\"reset\": true} to start a fresh simulation on it");
      }
      answer = svc_.reset(fields);
    } else if (fields.empty()) {
      // A preset without fields changes nothing, so the answer is put together here and no command
      // goes to the Service.
      answer = Json::object();
      answer["ok"] = true;
      answer["changed"] = Json::array();
      answer["config"] = cfg;
    } else {
      answer = svc_.patch_config(fields);
    }
  }
  answer["preset"] = key;
  return answer;
}

Json EngineRoutes::key_status() const {
  Json out = credentials_status(env());
  out["mode"] = mode_text(svc_.mode());
  // Needs both a configured key and live mode; a status without the "configured" member counts as
  // having no key.
  out["can_trade_live"] = out.value("configured", false) && svc_.mode() == Mode::live;
  return out;
}

Json EngineRoutes::save_key(const std::string& body_text) {
  Json body = parse_body(body_text);
  Json answer = save_credentials(text_member(body, "key"), text_member(body, "secret"), options_.key_check, env());
  // A new key starts the bot only when a live bot is waiting and has no client yet; a client
  // already in use is not replaced here.
  if (svc_.mode() == Mode::live && svc_.waiting() && !svc_.has_client() && options_.make_client) {
    // The pair is read back through load_credentials() instead of taken from the body, so the
    // client gets what a later load would give. "live_bot" is in the answer only when try_start()
    // returns something.
    if (auto keys = load_credentials(env())) {
      svc_.set_client(options_.make_client(*keys));
      if (auto started = svc_.try_start()) answer["live_bot"] = *started;
    }
  }
  return answer;
}

}  // namespace qm
