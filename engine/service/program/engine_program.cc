#include "engine/service/program/engine_program.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <memory>

#include "engine/core/errors.h"
#include "common/cli.h"
#include "common/log.h"
#include "common/program_dir.h"
#include "engine/core/settings/presets.h"
#include "engine/core/settings/record.h"
#include "engine/service/api_error.h"
#include "engine/service/api/api_routes.h"
#include "engine/service/program/build_cfg.h"
#include "common/build_info.h"
#include "engine/service/exchange/credentials.h"
#include "engine/service/program/engine_lock.h"
#include "engine/service/program/engine_log.h"
#include "common/text/joined.h"
#include "engine/service/http/http_server.h"
#include "common/user_files/key_files.h"
#include "engine/service/exchange/kraken.h"
#include "engine/service/live/live_broker.h"
#include "engine/service/program/runtime_info.h"
#include "engine/service/program/start_command.h"
#include "common/user_files/runtime_file.h"
#include "engine/service/bot/service.h"
#include "engine/service/store/state_store.h"
#include "engine/service/program/supervisor.h"
#include "common/user_files/file_names.h"

namespace qm {
namespace fs = std::filesystem;
namespace {

const Logger& log() {
  static const Logger logger("quillmoor.engine");
  return logger;
}

// The signal that asked for the stop (TERM or INT), 0 before one came; set by the
// handlers, acted on by the main thread.
std::atomic<int> stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void on_stop_signal(int signo) { stop_signal.store(signo); }

// TERM and Ctrl-C only set the flag from here on; failures to install are ignored.
void install_stop_handlers() {
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

const char* LIVE_CONFIRM_TEXT =
    "live mode places REAL orders with real money. Run the validate-only order check first "
    "(quillmoor-live smoke), then start again with --confirm-live.";

const char* NO_KEY_TEXT = "no API key: set KRAKEN_API_KEY / KRAKEN_API_SECRET or save one through the app";

// Set when the engine starts to shut down: from then on its exchange clients start no
// call and end their waits at once. It lives as long as the process.
StopSignal& shutting_down() {
  static StopSignal signal;
  return signal;
}

KrakenOptions client_options() {
  KrakenOptions o;
  o.base_url = kraken::base_url_from_environment(!packaged());
  o.first_backoff_s = kraken::first_backoff_from_environment(!packaged());
  o.stop = &shutting_down();
  return o;
}

std::shared_ptr<KrakenSpot> client_with(const KeyPair& keys) {
  KrakenOptions o = client_options();
  o.key = keys.key;
  o.secret = keys.secret;
  return std::make_shared<KrakenSpot>(std::move(o));
}

std::unique_ptr<KrakenSpot> public_client() { return std::make_unique<KrakenSpot>(client_options()); }

// The saved resume snapshot of a mode (the state file is made when missing).
std::optional<Json> saved_snapshot(const fs::path& data_dir, Mode mode) {
  StateStore store(state_path(data_dir, mode));
  std::optional<Json> snap = store.load();
  store.close();
  return snap;
}

// "<entry engine> @ <timeframe> on <pairs>" of a settings record, for the start line.
std::string bot_summary(const Json& cfg) {
  auto text_of = [&](const char* key) {
    auto it = cfg.find(key);
    return it != cfg.end() && it->is_string() ? it->get<std::string>() : std::string("?");
  };
  std::vector<std::string> pairs;
  if (auto it = cfg.find("pairs"); it != cfg.end() && it->is_array())
    for (const Json& p : *it) pairs.push_back(p.is_string() ? p.get<std::string>() : text::dump(p));
  return text_of("entry_engine") + " @ " + text_of("timeframe") + " on " + text::joined(pairs);
}

// Why the serving wait ended, for the shutdown line.
std::string shutdown_reason(int signo, bool route_asked, bool watching) {
  if (signo == SIGTERM) return "TERM signal";
  if (signo == SIGINT) return "Ctrl-C";
  if (route_asked) return "POST /shutdown";
  if (watching) return "the app that started this bot is gone";
  return "the bot's loop ended";
}

// Ends the process at once after an orderly part of the shutdown could not finish: the
// objects such threads use are never destroyed under them.
[[noreturn]] void end_now(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace

bool is_loopback_host(const std::string& host) { return host == "localhost" || host.rfind("127.", 0) == 0; }

std::optional<Json> first_run_cfg(const EngineOptions& options, const fs::path& data_dir, std::string* source) {
  if (options.mode == Mode::live) {
    std::optional<Json> paper = saved_snapshot(data_dir, Mode::paper);
    if (paper && paper->is_object() && paper->contains("cfg") && (*paper)["cfg"].is_object()) {
      Json cfg = (*paper)["cfg"];
      cfg["live_budget_usd"] = 0.0;
      if (cfg.value("market_mode", Json()) != "spot") cfg["market_mode"] = "spot";
      try {
        Json checked = settings::merged(cfg);
        if (source) *source = "the paper bot's settings";
        return checked;
      } catch (const ConfigError&) {
        // The paper settings do not pass for live: fall through to the preset.
      }
    }
  }
  if (!options.if_new_preset) return std::nullopt;
  Json presets = settings::load_presets();
  auto preset = presets.find(*options.if_new_preset);
  if (preset == presets.end()) throw Refusal("unknown preset '" + *options.if_new_preset + "'");
  Json fields = preset->value("fields", Json::object());
  if (options.mode == Mode::live) fields["live_budget_usd"] = 0.0;
  Json checked = settings::merged(fields);
  if (source) *source = "the preset '" + *options.if_new_preset + "'";
  return checked;
}

int run_engine(const std::vector<std::string>& args) {
  ::signal(SIGPIPE, SIG_IGN);  // a peer that closes mid-answer must not end the process

  // 1. The command line.
  EngineOptions o;
  try {
    o = parse_engine_options(args);
  } catch (const HelpRequested& help) {
    std::cout << help.what();
    return 0;
  } catch (const UsageError& e) {
    std::cerr << "quillmoor-engine: " << e.what() << "\n";
    return cli::USAGE_STATUS;
  }

  std::optional<fs::path> log_path;
  try {
    // 2. The data folder.
    fs::path data_dir = o.data_dir ? *o.data_dir : default_data_dir();
    fs::create_directories(data_dir);
    // One engine per folder and mode; a second one ends here, before it opens any file the
    // first one uses.
    if (auto held = lock_engine_folder(data_dir, mode_text(o.mode))) throw Refusal(*held);

    // 3. Logging to standard error and the log file.
    log_path = o.log_file ? *o.log_file : data_dir / files::engine_log(mode_word(o.mode));
    if (!install_engine_log(log_path)) log_path.reset();

    // 4.-6. The settings the bot starts with.
    // The state file stays open until the loop has a connection of its own: closing the
    // last one folds the file's write-ahead log back and removes it, only for the loop to
    // make it again a moment later.
    StateStore state(state_path(data_dir, o.mode));
    std::optional<Json> saved = state.load();
    std::optional<Json> saved_cfg;
    if (saved && saved->is_object() && saved->contains("cfg")) saved_cfg = (*saved)["cfg"];
    SettingsOptions from_line;
    from_line.preset = o.preset;
    from_line.config = o.config;
    from_line.pairs = o.pairs;
    from_line.set = o.set;
    std::optional<Json> cfg = build_cfg(from_line, saved_cfg);
    std::string source = "the command line";
    if (o.preset) source = "the preset '" + *o.preset + "'";
    if (!cfg && !saved) cfg = first_run_cfg(o, data_dir, &source);
    if (saved)
      log().info("resumed the saved bot: " + bot_summary(cfg ? *cfg : saved_cfg.value_or(Json::object())) +
                 (cfg ? " (settings from " + source + ")" : ""));
    else if (cfg)
      log().info("started a new bot from " + source + ": " + bot_summary(*cfg));
    else
      log().info("started a new bot from no settings yet: it waits until settings are chosen");

    // 7. The exchange key of a live bot.
    std::shared_ptr<KrakenSpot> client;
    if (o.mode == Mode::live) {
      if (!o.confirm_live) throw Refusal(LIVE_CONFIRM_TEXT);
      if (auto keys = load_credentials()) {
        client = client_with(*keys);
      } else if (!o.stay_up) {
        throw Refusal(NO_KEY_TEXT);
      }
    }

    // 8. A fixed port must be free.
    int port = o.port.value_or(default_port(o.mode));
    if (o.strict_port && port != 0 && !_port_is_free(o.host, port)) throw Refusal(port_in_use_text(port));

    // 9. The token.
    auto [token, token_source] = token_and_source();
    fs::path token_file = config_dir() / files::API_TOKEN;

    // 10. The Service, waiting up to 30 seconds for the bot's first build.
    std::unique_ptr<KrakenSpot> candles;  // the paper bot's public exchange client
    ServiceOptions so;
    so.mode = o.mode;
    so.initial_cfg = cfg;
    so.data_dir = data_dir;
    so.fetch = !o.no_fetch;
    so.client = client;
    so.poll_s = o.poll;
    so.stay_up = o.stay_up;
    so.live_broker = kraken_spot_broker_maker();
    so.market = market_of(kraken::base_url_from_environment(!packaged()));
    so.start_command = start_command(o.mode, so.market, program_path(), o.data_dir, default_data_dir());
    so.stop = &shutting_down();
    if (o.mode == Mode::paper && so.fetch) {
      candles = public_client();
      so.candle_source = candles.get();
    }
    Service svc(std::move(so));

    // 11. The web interface beside the program.
    std::optional<fs::path> webui;
    fs::path resources = program_dir();
    std::error_code ec;
    if (fs::is_directory(resources / "webui", ec)) webui = resources / "webui";

    // The routes and the request handler touch nothing outside the process, so they are
    // made while the loop thread builds the bot rather than after: the runtime file comes
    // sooner, and a refused start still leaves no server behind.
    if (auto problem = svc.start(0.0)) throw Refusal(*problem);
    ShutdownEvent* shutdown = nullptr;
    std::atomic<bool> route_asked{false};
    RouteOptions ro;
    ro.log_path = log_path;
    ro.shutdown = [&shutdown, &route_asked] {
      route_asked.store(true);
      if (shutdown) shutdown->set();
    };
    ro.make_client = client_with;
    ro.make_public_client = public_client;
    EngineRoutes routes(svc, std::move(ro));
    ApiHandler handler(routes, HandlerOptions{token, webui});
    if (auto problem = svc.await_build(30.0)) throw Refusal(*problem);
    state.close();

    // 12. The HTTP server.
    std::unique_ptr<ApiServer> server;
    try {
      server = std::make_unique<ApiServer>(handler, o.host, select_port(o.host, port, 20, o.strict_port));
    } catch (const std::system_error& e) {
      throw Refusal(e.code().message() + " (" + o.host + ":" + std::to_string(port) + ")");
    }
    shutdown = &server->shutdown_event();
    server->start();
    // From here on a failure still stops the server and waits for its request threads
    // before anything they use goes away.
    struct ServerGuard {
      ApiServer& server;
      bool armed = true;
      ~ServerGuard() {
        if (!armed) return;
        server.stop();
        if (!server.wait_idle(5.0)) end_now(1);
      }
    } guard{*server};

    // 13.-14. Ready: the runtime file names the port.
    fs::path runtime = write_runtime_info(data_dir, mode_text(o.mode), o.host, server->port(), token_file);
    std::string base = "http://" + o.host + ":" + std::to_string(server->port());
    log().info("API listening on " + base + "  (token from " + token_source + ", runtime info in " +
               runtime.string() + ")");
    if (webui) log().info("web UI: " + base + "/ui/");
    if (!is_loopback_host(o.host))
      log().warning("listening on " + o.host +
                    " without TLS: the token travels in clear text — put an HTTPS proxy in front of this port");

    // 15. The watch on the app that started this bot.
    std::unique_ptr<SupervisorWatch> watch;
    if (o.supervisor_pid != 0) {
      log().info("watching the app (pid " + std::to_string(o.supervisor_pid) + ") — this bot stops if it goes away");
      watch = std::make_unique<SupervisorWatch>(o.supervisor_pid, *shutdown);
    }

    // 16.-17. TERM and Ctrl-C from here on stop in order; serve until asked to stop.
    install_stop_handlers();
    bool asked = server->wait_for_shutdown(
        [&] {
          if (stop_signal.load() != 0) shutdown->set();
          return stop_signal.load() == 0 && svc.loop_alive();
        },
        0.1);
    asked = asked || stop_signal.load() != 0;

    // 18. Stop the loop (final save), then the server.
    log().info("shutting down… (" +
               (asked ? shutdown_reason(stop_signal.load(), route_asked.load(), watch != nullptr)
                      : shutdown_reason(0, false, false)) +
               ")");
    shutting_down().request();
    bool loop_ended = svc.stop(30.0);
    server->stop();
    bool idle = server->wait_idle(5.0);
    int status = 0;
    if (!asked) {
      // The loop ended by itself: the bot's first build failed after the start wait.
      std::string why = svc.startup_error().value_or("the bot's loop ended");
      std::cerr << why << "\n";
      status = 1;
    }
    if (!loop_ended) log().error("the loop did not stop within 30 seconds; its last pass is not saved");
    if (!idle) log().warning("requests still running at shutdown are abandoned");
    if (!loop_ended || !idle) end_now(status);
    guard.armed = false;
    return status;
  } catch (const Refusal& e) {
    std::cerr << e.what() << "\n";
    return 1;
  } catch (const ConfigError& e) {
    std::cerr << e.what() << "\n";
    return 1;
  } catch (const ValueError& e) {
    std::cerr << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << failure_text(e) << "\n";
    return 1;
  }
}

}  // namespace qm
