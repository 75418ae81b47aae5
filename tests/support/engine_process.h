// Test helper: the engine program `quillmoor-engine` run as a child process, the way the
// desktop program runs it: its own settings folder (QUILLMOOR_HOME) and data folder, the
// given arguments and environment, its output in a file, readiness from runtime_<mode>.json.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/text/json.h"
#include "tests/support/build_dir.h"

namespace qm::testing {

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class EngineProcess {
 public:
  using Env = std::vector<std::pair<std::string, std::string>>;

  // Starts the engine (`engine`, else the build's) with `args`; the environment is this
  // process's without the engine's own variables and those `env` sets, plus QUILLMOOR_HOME =
  // home and `env`.
  EngineProcess(const std::filesystem::path& home, const std::filesystem::path& data_dir, std::vector<std::string> args,
                const Env& env = {}, const std::filesystem::path& engine = {})
      : home_(home), data_dir_(data_dir) {
    std::filesystem::create_directories(data_dir);
    output_ = data_dir / ("engine_console_" + std::to_string(++launches()) + ".log");
    mode_ = "paper";
    for (size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "--mode") mode_ = args[i + 1];
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      std::string name = v.substr(0, v.find('='));
      if (name == "QUILLMOOR_HOME" || name == "QUILLMOOR_API_TOKEN" || name == "KRAKEN_API_KEY" ||
          name == "KRAKEN_API_SECRET" || name == "QUILLMOOR_KRAKEN_URL")
        continue;
      if (std::any_of(env.begin(), env.end(), [&](const auto& kv) { return kv.first == name; })) continue;
      vars.push_back(v);
    }
    vars.push_back("QUILLMOOR_HOME=" + home.string());
    for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
    std::vector<std::string> argv{engine.empty() ? program() : engine.string()};
    argv.insert(argv.end(), args.begin(), args.end());

    std::vector<char*> cargs, cenv;
    for (auto& a : argv) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    for (auto& v : vars) cenv.push_back(v.data());
    cenv.push_back(nullptr);
    std::string out = output_.string();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
      ::execve(cargs[0], cargs.data(), cenv.data());
      ::_exit(127);
    }
  }
  ~EngineProcess() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      reap(-1);
    }
  }
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  static std::string program() {
    return (bin_dir() / "quillmoor-engine").string();
  }

  pid_t pid() const { return pid_; }
  std::filesystem::path runtime_file() const { return data_dir_ / ("runtime_" + mode_ + ".json"); }

  // Waits until the runtime file names a port; answers it, or 0 when the process ended or
  // the time ran out first.
  int wait_ready(double timeout_s = 30) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::filesystem::exists(runtime_file())) {
        try {
          Json info = Json::parse(read_text(runtime_file()));
          port_ = info.at("port").get<int>();
          // The engine takes TERM in order only from a moment after it wrote the file; a
          // test that signals it at once must not race that moment.
          while (!catches_term() && running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          return port_;
        } catch (const std::exception&) {
          // not complete yet
        }
      }
      if (!running()) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }
  int port() const { return port_; }

  // The token the engine made in the settings folder.
  std::string token() const {
    std::string t = read_text(home_ / "api_token");
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
    return t;
  }

  void signal(int sig) { ::kill(pid_, sig); }

  // Whether the process has a handler of its own for TERM (the kernel's SigCgt mask).
  bool catches_term() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
    return false;
  }

  // Waits for the end; answers the exit status, 128 + the signal when killed, or -1 when
  // it still runs after timeout_s.
  int wait_exit(double timeout_s = 60) { return reap(timeout_s); }

  bool running() {
    if (pid_ <= 0 || status_) return false;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = decode(st);
      return false;
    }
    return true;
  }

  // Everything the process wrote to standard output and standard error.
  std::string output() const { return read_text(output_); }

 private:
  static int& launches() {
    static int n = 0;
    return n;
  }
  static int decode(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

  // timeout_s < 0: wait for ever.
  int reap(double timeout_s) {
    if (status_) return *status_;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, timeout_s < 0 ? 0 : WNOHANG);
      if (r == pid_) {
        status_ = decode(st);
        return *status_;
      }
      if (timeout_s >= 0 && std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::filesystem::path home_;
  std::filesystem::path data_dir_;
  std::filesystem::path output_;
  std::string mode_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::optional<int> status_;
};

}  // namespace qm::testing
