/*
 * Turns the argument list into an EngineOptions in two stages. CLI11 first collects most values as
 * plain text; after that, the mode, port, process id and poll time are checked and converted.
 * Optional fields are filled only when their option was given, which keeps "not given" distinct
 * from an empty or zero value. Help, version and errors all leave by exception, carrying the text
 * to print.
 */
#include "engine/service/program/engine_options.h"

#include <CLI/CLI.hpp>

#include "common/cli.h"

namespace qm {
namespace {

// The largest process id the system hands out.
constexpr int64_t MAX_PID = 4194304;

}  // namespace

int default_port(Mode mode) { return mode == Mode::live ? DEFAULT_LIVE_PORT : DEFAULT_PAPER_PORT; }

EngineOptions parse_engine_options(const std::vector<std::string>& args) {
  EngineOptions o;
  CLI::App app{"Quillmoor engine: runs one paper or live bot and serves its HTTP interface", "quillmoor-engine"};
  app.allow_windows_style_options(false);
  // Numbers are held as text too, so a bad one is reported in this program's wording, and an
  // earlier bad value is ignored when a later one replaces it.
  std::string mode = "paper", preset, config, pairs, host = o.host, data_dir, log_file, if_new_preset, port, poll, pid;
  auto last = [](CLI::Option* opt) { return opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast); };
  last(app.add_option("--mode", mode, "paper or live (default paper)"));
  auto* preset_opt = last(app.add_option("--preset", preset, "start from this preset of presets.json"));
  auto* config_opt = last(app.add_option("--config", config, "setting overrides from a JSON file"));
  auto* pairs_opt = last(app.add_option("--pairs", pairs, "the pairs to trade, joined by commas"));
  // Each --set takes exactly one value. Without allow_extra_args(false), a vector option would
  // also swallow the stray words that follow it.
  app.add_option("--set", o.set, "one setting override key=value (repeatable)")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->allow_extra_args(false);
  last(app.add_option("--host", host, "listen address of the HTTP server (default 127.0.0.1)"));
  auto* port_opt = last(app.add_option("--port", port, "listen port; 0 lets the system choose (default 8798 paper, 8797 live)"));
  app.add_flag("--no-fetch", o.no_fetch, "never download candles; use the candle store as it is");
  auto* poll_opt = last(app.add_option("--poll", poll, "live: longest wait between passes in seconds (default 30)"));
  app.add_flag("--confirm-live", o.confirm_live, "required for live mode");
  auto* data_opt = last(app.add_option("--data-dir", data_dir, "folder of the state file, candle store, log and runtime file"));
  auto* log_opt = last(app.add_option("--log-file", log_file, "log file (default quillmoor_<mode>.log in the data folder)"));
  app.add_flag("--stay-up", o.stay_up, "when the bot cannot start yet, keep the HTTP interface up and wait");
  auto* first_opt = last(app.add_option("--if-new-preset", if_new_preset, "settings for a mode that has never run"));
  auto* pid_opt = last(app.add_option("--supervisor-pid", pid, "shut down when this process ends"));
  app.add_flag("--strict-port", o.strict_port, "never move to another port: end when the port is taken");

  cli::add_version(app);

  std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them last first
  try {
    // The help and version exceptions derive from ParseError in CLI11, so they must be caught
    // before it or they would come out as usage errors.
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    throw HelpRequested(app.help());
  } catch (const CLI::CallForVersion& v) {
    throw HelpRequested(std::string(v.what()) + "\n");
  } catch (const CLI::ParseError& e) {
    throw UsageError(cli::problem_text(e), app.help());
  }
  // Values are checked here, after parsing, so that the last of a repeated option counts.
  auto check = [&](const std::string& name, const std::optional<std::string>& problem) {
    if (problem) throw UsageError(name + ": " + *problem, app.help());
  };

  check("--mode", cli::choice_problem(mode, {"paper", "live"}));
  // Dereferenced without a test: the check above has already limited the text to the two mode
  // names.
  o.mode = *find_mode(mode);
  // An option pointer tests true when the option appeared, whatever its value, so an empty --pairs
  // text is still stored.
  if (*preset_opt) o.preset = preset;
  if (*config_opt) o.config = config;
  if (*pairs_opt) o.pairs = pairs;
  o.host = host;
  if (*data_opt) o.data_dir = data_dir;
  if (*log_opt) o.log_file = log_file;
  if (*first_opt) o.if_new_preset = if_new_preset;
  if (*port_opt) {
    // The check must come before stoi, which stops at the first non-digit and would turn "8798x"
    // into 8798.
    check("--port", cli::whole_problem(port, 0, 65535));
    o.port = std::stoi(port);
  }
  if (*pid_opt) {
    check("--supervisor-pid", cli::whole_problem(pid, 0, MAX_PID));
    o.supervisor_pid = std::stoll(pid);
  }
  if (*poll_opt) {
    check("--poll", cli::above_problem(poll, 0));
    o.poll = std::stod(poll);
  }
  return o;
}

}  // namespace qm
