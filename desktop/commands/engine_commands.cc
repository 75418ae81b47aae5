// get_endpoints, start_engine and stop_engine.
#include "desktop/commands/engine_commands.h"

#include "common/user_files/file_names.h"
#include "desktop/core/engines.h"
#include "desktop/core/file_io.h"
#include "desktop/core/legal.h"
#include "desktop/core/move_pending.h"
#include "desktop/core/paths.h"
#include "desktop/core/server_record.h"

namespace qm::desktop {
namespace {

// Reports the state of the two local engines to the page, and starts or stops one of them.
// get_endpoints only peeks at the slots, so it answers even during a launch. start_engine and
// stop_engine change a slot under the engines lock, but start_engine lets go of it before waiting
// for the port that the new process writes to its runtime file.
Json api_token() {
  const std::string text = read_whole_file(settings_dir() / files::API_TOKEN).value_or("");
  const char* blanks = " \t\r\n\v\f";
  size_t b = text.find_first_not_of(blanks);
  // A file that couldn't be read was turned into "" above and ends here too, like one of blanks
  // only.
  if (b == std::string::npos) return nullptr;
  size_t e = text.find_last_not_of(blanks);
  return lossy_utf8(text.substr(b, e - b + 1));
}

Json endpoint(AppState& state, Mode mode) {
  Json e = Json::object();
  // A stop takes the child out of its slot, so an ended child still in it went on its own.
  ChildPtr child = state.engines.peek(mode);
  // Asked once, so that "running" and "stopped_unexpectedly" can't contradict each other if the
  // process ends in between. Running with a null port means the engine hasn't announced its port
  // yet.
  bool running = child && child->running();
  e["running"] = running;
  e["port"] = nullptr;
  e["url"] = nullptr;
  if (running) {
    if (auto port = read_runtime_port(state.data_dir, mode)) {
      e["port"] = *port;
      e["url"] = "http://127.0.0.1:" + std::to_string(*port);
    }
  }
  e["stopped_unexpectedly"] = child != nullptr && !running;
  e["log"] = lossy_utf8((state.data_dir / files::engine_log(mode_word(mode))).string());
  return e;
}

Mode mode_of(const std::string& text) {
  auto mode = find_mode_alias(text);
  if (!mode) throw EngineError("unknown mode");
  return *mode;
}

}  // namespace

Json get_endpoints(AppState& state) {
  Json out = Json::object();
  out["token"] = api_token();
  out["sim"] = endpoint(state, Mode::paper);
  out["live"] = endpoint(state, Mode::live);
  out["data_dir"] = lossy_utf8(state.data_dir.string());
  out["credentials"] = credentials_saved();
  auto server = read_server_info(state.data_dir);
  out["server"] = server ? server_info_json(*server) : Json(nullptr);
  return out;
}

uint16_t start_engine(AppState& state, const std::string& mode_text) {
  const Mode mode = mode_of(mode_text);
  if (auto server = read_server_info(state.data_dir))
    throw EngineError("Your bots run on your server (" + server->host +
                      "), so this app doesn't run its own. To run them on this computer again, use the Server tab "
                      "→ Move the bots back here.");
  if (mode == Mode::live) {
    if (auto pending = read_move_pending(state.data_dir)) throw EngineError(move_pending_refusal(*pending));
    if (!legal_accepted(state.data_dir))
      throw EngineError(
          "Accept the licence and the risk disclosure first (Legal & risk in the sidebar) — the live bot trades "
          "real money.");
    if (!credentials_saved())
      throw EngineError(
          "Save your Kraken API key first (Advanced → Kraken connection) — the live bot needs it to trade.");
  }
  {
    // The look and the launch share one hold of the lock, so two starts at once can't both spawn
    // an engine. The block ends before the wait, so a stop needn't sit out a slow start.
    auto slots = state.engines.lock();
    ChildPtr child = slots->get(mode);
    if (child && child->running()) {
      if (auto port = read_runtime_port(state.data_dir, mode)) return *port;
      // Still starting: wait for this same process below.
    } else {
      // running() has already recorded the exit, so reap returns at once. Emptying the slot first
      // means that a failed spawn leaves no ended child behind to be reported as stopped
      // unexpectedly.
      if (child) slots->take(mode)->reap();
      slots->put(mode, spawn_engine(state, mode));
    }
  }
  // Despite its name, engine_start_error returns the port when there is one and throws otherwise.
  // After a timeout the child stays in its slot, so another start waits for the same process.
  return engine_start_error(wait_for_engine_port(state, mode), state, mode);
}

void stop_engine(AppState& state, const std::string& mode_text) {
  const Mode mode = mode_of(mode_text);
  auto slots = state.engines.lock();
  stop_local_engine(state.data_dir, mode, *slots, true, state.timings);
}

}  // namespace qm::desktop
