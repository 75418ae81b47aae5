// Launch, readiness, stop and leftover sweep of the local engines.
#include "desktop/core/engines.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <sstream>
#include <thread>

#include "common/capped_file.h"
#include "common/user_files/file_names.h"
#include "common/user_files/runtime_file.h"
#include "desktop/core/file_io.h"
#include "desktop/core/paths.h"
#include "desktop/core/process.h"

namespace fs = std::filesystem;

namespace qm::desktop {
namespace {

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);  // best effort: a missing or stuck file never fails a start or stop
}

// Whether `line` holds the option `key` with exactly `value`: after it comes the end of the
// line or a blank; with `next_option`, a blank and "--" (so that a folder is not taken for
// a longer one whose name goes on after a blank, as "/h/Application Support").
bool has_option(const std::string& line, const std::string& key, const std::string& value, bool next_option) {
  const std::string needle = key + " " + value;
  for (size_t at = line.find(needle); at != std::string::npos; at = line.find(needle, at + 1)) {
    if (at > 0 && line[at - 1] != ' ' && line[at - 1] != '\t') continue;
    const std::string rest = line.substr(at + needle.size());
    if (rest.empty()) return true;
    if (rest[0] != ' ' && rest[0] != '\t') continue;
    if (!next_option || rest.compare(1, 2, "--") == 0) return true;
  }
  return false;
}

// The line's first word as a process id we may signal: a decimal number (an optional "+"
// first) within 1 .. INT_MAX, so that 0 or a negative id never reaches `kill`.
std::optional<pid_t> leading_pid(const std::string& line) {
  size_t b = line.find_first_not_of(" \t");
  if (b == std::string::npos) return std::nullopt;
  size_t e = line.find_first_of(" \t", b);
  std::string word = line.substr(b, e == std::string::npos ? std::string::npos : e - b);
  if (!word.empty() && word[0] == '+') word.erase(0, 1);
  if (word.empty() || word.size() > 10 || !std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  unsigned long long v = std::stoull(word);
  if (v == 0 || v > static_cast<unsigned long long>(INT_MAX)) return std::nullopt;
  return static_cast<pid_t>(v);
}

std::vector<std::string> nonblank_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t\r\n\v\f") != std::string::npos) out.push_back(line);
  }
  return out;
}

std::optional<fs::path> find_engine_program(const fs::path& resource_dir) {
  for (const fs::path& candidate : {resource_dir / "binaries" / ENGINE_PROGRAM, resource_dir / ENGINE_PROGRAM}) {
    std::error_code ec;
    if (fs::exists(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

fs::path runtime_file(const fs::path& data_dir, Mode mode) {
  return data_dir / files::runtime_json(mode_word(mode));
}

fs::path console_log_file(const fs::path& data_dir, Mode mode) {
  return data_dir / ("engine_" + mode_text(mode) + "_console.log");
}

ChildPtr spawn_engine(const AppState& state, Mode mode) {
  auto program = find_engine_program(state.resource_dir);
  if (!program)
    throw EngineError(std::string("engine binary '") + ENGINE_PROGRAM + "' not found in the app bundle (looked in " +
                      (state.resource_dir / "binaries").string() + "/ and " + state.resource_dir.string() + "/)");
  const fs::path& dir = state.data_dir;
  remove_quietly(runtime_file(dir, mode));
  terminate_and_wait(find_engine_pids(dir, mode), state.timings);

  std::vector<std::string> args{program->string(),
                                "--mode", mode_text(mode),
                                "--port", "0",
                                "--data-dir", dir.string(),
                                "--log-file", (dir / files::engine_log(mode_word(mode))).string(),
                                "--stay-up",
                                "--if-new-preset", "trend_rider",
                                "--supervisor-pid", std::to_string(::getpid())};
  if (mode == Mode::live) args.push_back("--confirm-live");

  // One handle for both outputs, so that lines of the two keep their order instead of
  // overwriting each other at two separate write positions. A console log past the log
  // size limit is set aside as "<file>.1" first, as the engine's own log is.
  set_aside_if_over(console_log_file(dir, mode));
  int log = ::open(console_log_file(dir, mode).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  ChildSpec spec{.argv = args,
                 .env = environment_without({"KRAKEN_API_KEY", "KRAKEN_API_SECRET", "QUILLMOOR_API_TOKEN", "QUILLMOOR_HOME"}),
                 .stdout_fd = log,
                 .stderr_fd = log,
                 .null_output = log < 0};
  pid_t pid = -1;
  std::string failure;
  try {
    pid = spawn_child(spec);
  } catch (const std::system_error& e) {
    failure = e.code().message();
  }
  if (log >= 0) ::close(log);
  if (pid < 0) throw EngineError("couldn't start the " + std::string(message_word(mode)) + " engine: " + failure);
  return std::make_shared<EngineChild>(pid);
}

std::vector<pid_t> engine_pids_in(const std::string& ps_output, const fs::path& data_dir,
                                  std::optional<Mode> mode) {
  std::vector<pid_t> pids;
  std::istringstream in(ps_output);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find(ENGINE_PROGRAM) == std::string::npos) continue;
    if (!has_option(line, "--data-dir", data_dir.string(), true)) continue;
    if (mode && !has_option(line, "--mode", mode_text(*mode), false)) continue;
    if (auto pid = leading_pid(line)) pids.push_back(*pid);
  }
  return pids;
}

std::vector<pid_t> find_engine_pids(const fs::path& data_dir, std::optional<Mode> mode) {
  auto listing = run_and_capture({"ps", "-axww", "-o", "pid=,command="});
  if (!listing) return {};
  return engine_pids_in(*listing, data_dir, mode);
}

bool is_engine_process(pid_t pid) {
  auto out = run_and_capture({"ps", "-p", std::to_string(pid), "-o", "command="});
  // An ended child of ours that is not reaped yet shows as "[name] <defunct>": no engine.
  return out && out->find(ENGINE_PROGRAM) != std::string::npos && out->find("<defunct>") == std::string::npos;
}

void send_term(pid_t pid) { run_quietly({"kill", "-TERM", std::to_string(pid)}); }

void terminate_and_wait(const std::vector<pid_t>& pids, const Timings& timings) {
  if (pids.empty()) return;
  for (pid_t pid : pids) send_term(pid);
  auto deadline = std::chrono::steady_clock::now() + timings.stop_grace;
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::none_of(pids.begin(), pids.end(), is_engine_process)) return;
    std::this_thread::sleep_for(timings.stop_poll);
  }
  for (pid_t pid : pids)
    if (is_engine_process(pid)) run_quietly({"kill", "-9", std::to_string(pid)});
}

bool engine_running(AppState& state, Mode mode) {
  ChildPtr child = state.engines.peek(mode);
  return child && child->running();
}

std::optional<uint16_t> read_runtime_port(const fs::path& data_dir, Mode mode) {
  return qm::read_runtime_port(data_dir, mode_text(mode));
}

std::optional<uint16_t> wait_for_engine_port(AppState& state, Mode mode) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (std::chrono::steady_clock::now() - start >= state.timings.ready_timeout) return std::nullopt;
    if (auto port = read_runtime_port(state.data_dir, mode)) return port;
    if (!engine_running(state, mode)) return std::nullopt;
    std::this_thread::sleep_for(state.timings.ready_poll);
  }
}

uint16_t engine_start_error(std::optional<uint16_t> port, AppState& state, Mode mode) {
  if (port) return *port;
  const std::string word(message_word(mode));
  if (engine_running(state, mode)) throw EngineError("the " + word + " engine didn't start in time");
  auto lines = nonblank_lines(read_whole_file(console_log_file(state.data_dir, mode)).value_or(""));
  std::string text = "the " + word + " engine stopped as it started";
  if (!lines.empty()) {
    text += ": ";
    size_t from = lines.size() > 3 ? lines.size() - 3 : 0;
    for (size_t i = from; i < lines.size(); ++i) text += (i > from ? " | " : "") + lines[i];
  }
  throw EngineError(text);
}

void stop_local_engine(const fs::path& data_dir, Mode mode, EngineSlots& slots, bool wait,
                       const Timings& timings) {
  ChildPtr child = slots.take(mode);
  std::vector<pid_t> pids = find_engine_pids(data_dir, mode);
  // A reaped child's id may already belong to another program: it is signalled only while
  // the child has not been seen to end.
  if (child && child->running() && std::find(pids.begin(), pids.end(), child->pid()) == pids.end())
    pids.push_back(child->pid());
  if (wait) {
    terminate_and_wait(pids, timings);
    if (child) child->kill_and_reap();
  } else {
    for (pid_t pid : pids) send_term(pid);
  }
  remove_quietly(runtime_file(data_dir, mode));
}

bool credentials_saved() {
  std::error_code ec;
  return fs::exists(settings_dir() / files::CREDENTIALS, ec);
}

}  // namespace qm::desktop
