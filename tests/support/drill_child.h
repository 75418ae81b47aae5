// The crash drills' child process: quillmoor-crash-runner started with arguments, its
// reports ("saved <trades> <equity points> <events>") read line by line, and its end by
// SIGKILL or by itself.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace qm::testing {

// One run of quillmoor-crash-runner as a child process, its standard output read line by line.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const std::string exe = std::string(QM_BINARY_DIR) + "/bin/quillmoor-crash-runner";
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      execv(exe.c_str(), argv.data());
      _exit(127);
    }
    close(fds[1]);
    fd_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0) kill_now();
    if (fd_ >= 0) close(fd_);
  }

  // Waits up to timeout_ms for the next report; false at the end of output or time-out.
  bool next_report(int timeout_ms) {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        last_ = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        ++reports_;
        return true;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) return false;
      char chunk[512];
      ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0) {
        ended_ = true;
        return false;
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Kills the child and reads what it wrote before it died. Answers its wait status.
  int kill_now() {
    kill(pid_, SIGKILL);
    return reap();
  }
  // Lets it report up to `passes` passes, then kills it `delay_us` microseconds later; when
  // it ends first, waits for its end. Answers its wait status.
  int kill_after(int passes, unsigned delay_us) {
    bool more = true;
    for (int k = 0; k < passes && more; ++k) more = next_report(20'000);
    if (!more) return wait_end();
    usleep(delay_us);
    return kill_now();
  }
  // Waits for the child to end by itself.
  int wait_end() { return reap(); }
  // The last complete report: rows committed by then (trades, equity points, events).
  std::vector<int64_t> committed() const {
    std::istringstream in(last_);
    std::string word;
    std::vector<int64_t> n(3, 0);
    in >> word >> n[0] >> n[1] >> n[2];
    return n;
  }
  int reports() const { return reports_; }
  // True once its output has ended (it exited or was killed).
  bool ended() const { return ended_; }

 private:
  int reap() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    while (next_report(0)) {
    }
    return status;
  }
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buf_, last_;
  int reports_ = 0;
  bool ended_ = false;
};

}  // namespace qm::testing
