// quillmoor-live: the live developer command. Runs a paper or live bot in the foreground,
// prints a state file, clears a pause, sets a state file aside, and runs the smoke test of
// the exchange key. Not shipped with the desktop program.
#include <csignal>
#include <iostream>

#include <CLI/CLI.hpp>

#include "common/cli.h"
#include "engine/core/errors.h"
#include "common/log.h"
#include "engine/service/program/build_cfg.h"
#include "engine/service/exchange/credentials.h"
#include "engine/tools/live/dev_commands.h"
#include "engine/service/live/live_broker.h"
#include "engine/service/bot/runner.h"
#include "engine/service/store/state_store.h"
#include "engine/tools/live/run_loop.h"

namespace {

// Set by the signal handler and read by the loop. The handler does nothing but set it, as little
// else is allowed inside one; saving is left to the loop.
std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop = true; }

}  // namespace

// The state-file commands and smoke return early; only paper and live go on to build settings and
// a runner. Failures end with status 1 and a message.
int main(int argc, char** argv) {
  using namespace qm;
  CLI::App app{"Quillmoor paper / live loop", "quillmoor-live"};
  // The default makes status, resume and reset act on the paper bot unless --mode live is given.
  // The paper and live commands take their mode from the command word instead.
  std::string command, mode = "paper", pair = "BTC/USD";
  SettingsOptions so;
  std::string preset, config, pairs;
  bool no_fetch = false, once = false, confirm_live = false;
  double poll = 30.0;
  std::string data_dir;
  app.add_option("command", command, "paper, live, status, resume, reset or smoke")
      ->required()
      ->check(cli::choice({"paper", "live", "status", "resume", "reset", "smoke"}));
  app.add_option("--mode", mode, "the bot for status, resume and reset")->check(cli::choice({"paper", "live"}));
  app.add_option("--preset", preset, "settings: a preset");
  app.add_option("--config", config, "settings: a JSON file");
  app.add_option("--pairs", pairs, "settings: comma-separated pairs");
  app.add_option("--set", so.set, "settings: key=value (repeatable)");
  app.add_option("--pair", pair, "the pair of smoke");
  app.add_flag("--no-fetch", no_fetch, "download no candles; read the candle store only");
  app.add_flag("--once", once, "one pass, then end");
  app.add_option("--poll", poll, "live: the longest wait between passes (seconds)")->check(cli::above(0));
  app.add_flag("--confirm-live", confirm_live, "required for live");
  app.add_option("--data-dir", data_dir, "data folder");
  cli::add_version(app);
  // A value here means the program should end now with that status.
  if (auto status = cli::parse(app, argc, argv, std::cout, std::cerr)) return *status;
  // These three are filled only when given on the command line, so an omitted option keeps its
  // default in SettingsOptions.
  if (app.count("--preset")) so.preset = preset;
  if (app.count("--config")) so.config = config;
  if (app.count("--pairs")) so.pairs = pairs;
  std::filesystem::path dir = data_dir.empty() ? default_data_dir() : std::filesystem::path(data_dir);
  SystemClock& clock = SystemClock::instance();

  try {
    if (command == "status") {
      print_status(dir, parse_mode(mode), std::cout);
      return 0;
    }
    if (command == "smoke") return smoke(pair, nullptr, std::cout) ? 0 : 1;
    if (command == "reset") {
      reset_state(dir, parse_mode(mode), clock, std::cout);
      return 0;
    }
    if (command == "resume") {
      resume_state(dir, parse_mode(mode), clock, std::cout);
      return 0;
    }

    // Settings of the previous run, if its snapshot has any: after a start with --pairs ETH/USD, a
    // plain second start keeps that pair.
    std::optional<Json> saved;
    {
      // The inner block closes this store before the runner is made on the same data folder.
      StateStore store(state_path(dir, parse_mode(command)));
      if (auto snap = store.load(); snap && snap->contains("cfg")) saved = (*snap)["cfg"];
    }
    std::optional<Json> cfg = build_cfg(so, saved);
    // Declared before the runner, which gets a bare pointer to it, and so destroyed after it. It
    // stays null for paper.
    std::unique_ptr<KrakenSpot> client;
    if (command == "live") {
      // Checked before the keys are loaded, so an unconfirmed start makes no client.
      if (!confirm_live) {
        std::cerr << "live trading places real orders: run this tool's smoke command first, then add --confirm-live\n";
        return 1;
      }
      auto keys = load_credentials();
      if (!keys) {
        std::cerr << "no API key: set KRAKEN_API_KEY / KRAKEN_API_SECRET or ~/.quillmoor/credentials.json\n";
        return 1;
      }
      KrakenOptions o;
      o.key = keys->key;
      o.secret = keys->secret;
      o.base_url = kraken::base_url_from_environment(!packaged());
      client = std::make_unique<KrakenSpot>(o);
    }
    RunnerOptions ro;
    ro.mode = parse_mode(command);
    ro.cfg = cfg;
    ro.data_dir = dir;
    ro.fetch = !no_fetch;
    ro.client = client.get();
    ro.live_broker = kraken_spot_broker_maker();
    std::unique_ptr<Runner> runner;
    try {
      runner = std::make_unique<Runner>(std::move(ro));
    } catch (const StartRefusal& e) {
      std::cerr << e.what() << "\n";
      return 1;
    }
    if (once) {
      int64_t n = runner->tick();
      std::cout << "stepped " << n << " bar(s); " << runner->status_line() << "\n";
      // This path never enters run_forever, which does its own final save, so the runner is closed
      // here.
      runner->close();
      return 0;
    }
    // Installed just before the loop, the only code here that watches the flag.
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    run_forever(*runner, poll, clock, g_stop);
    return 0;
  } catch (const std::exception& e) {
    // Also reports what smoke and build_cfg throw, such as settings that are refused.
    std::cerr << e.what() << "\n";
    return 1;
  }
}
