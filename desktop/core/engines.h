// Supervision of the local engine processes: launching one, telling when it is ready,
// stopping it, and sweeping away engines an earlier run left behind, found by their command
// lines through `ps` (no process-id files). Engines are reached only through their command
// line, environment, files in the data folder and signals sent with `kill`.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "desktop/core/app_state.h"

namespace qm::desktop {

inline constexpr const char* ENGINE_PROGRAM = "quillmoor-engine";

// A launch or start that failed; what() is the text the page shows.
class EngineError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// runtime_<mode>.json and engine_<mode>_console.log in the data folder.
std::filesystem::path runtime_file(const std::filesystem::path& data_dir, Mode mode);
std::filesystem::path console_log_file(const std::filesystem::path& data_dir, Mode mode);

// Launches one engine for state.data_dir: finds the program in resource_dir/binaries, then
// resource_dir; deletes the runtime file; ends leftovers of this mode and folder; starts the
// program clean with the engine's variables (exchange key, token, QUILLMOOR_HOME) removed
// from the environment and its output in the console log. Does not touch the slots and does
// not wait. Throws EngineError: "engine binary ... not found ..." or "couldn't start the
// <message word> engine: <system error>".
ChildPtr spawn_engine(const AppState& state, Mode mode);

// The ids of the engine processes in a `ps -o pid=,command=` listing: lines naming the
// engine program, whose --data-dir is exactly `data_dir` (followed by the next option or the
// end of the line) and, for one mode, whose --mode is exactly that word. In listing order; lines
// without a valid id first are skipped.
std::vector<pid_t> engine_pids_in(const std::string& ps_output, const std::filesystem::path& data_dir,
                                  std::optional<Mode> mode);

// engine_pids_in over a fresh `ps -axww` listing; empty when `ps` cannot run.
std::vector<pid_t> find_engine_pids(const std::filesystem::path& data_dir, std::optional<Mode> mode);

// Whether `ps` shows the id as an engine process now (false once it ended, also while it
// waits to be reaped, or when the id was taken by another program, and when `ps` cannot run).
bool is_engine_process(pid_t pid);

// `kill -TERM <pid>`; its outcome is ignored.
void send_term(pid_t pid);

// TERM to every id, then up to timings.stop_grace (checking every stop_poll) for all of them
// to stop being engine processes; "kill -9" to each that still is afterwards.
void terminate_and_wait(const std::vector<pid_t>& pids, const Timings& timings);

// Whether the mode's slot holds a child that still runs (asked without blocking; an ended
// child's status is kept in its handle, which stays in the slot). Never waits for a launch
// or stop that holds the lock.
bool engine_running(AppState& state, Mode mode);

// `port` of runtime_<mode>.json when it is a non-negative integer (low 16 bits); nullopt
// for anything else (no file, not JSON, another type, a fraction, a negative number).
std::optional<uint16_t> read_runtime_port(const std::filesystem::path& data_dir, Mode mode);

// Polls for the port while the mode's child runs, up to timings.ready_timeout; nullopt when
// the time ran out or the child ended first. The port is read before the child is checked.
std::optional<uint16_t> wait_for_engine_port(AppState& state, Mode mode);

// The port when there is one; otherwise throws EngineError "the <word> engine didn't start
// in time" (the engine still runs and stays in its slot) or "the <word> engine stopped as it
// started" with ": " and the last three non-blank console lines joined by " | ".
uint16_t engine_start_error(std::optional<uint16_t> port, AppState& state, Mode mode);

// Stops the mode's engine; the caller holds the lock. Takes the child out of its slot,
// finds leftovers of the mode, adds the child's id while its exit status is unknown; with
// `wait` ends them all (terminate_and_wait) and then kills and reaps the child, without it
// only sends TERM. Deletes the runtime file either way.
void stop_local_engine(const std::filesystem::path& data_dir, Mode mode, EngineSlots& slots, bool wait,
                       const Timings& timings);

// Whether credentials.json exists in the settings folder (links followed; not read).
bool credentials_saved();

}  // namespace qm::desktop
