// What the window needs from the rest of the program: running a page command off the main
// thread, the start-up hook, the exit stop and the program events. main.cc gives the real
// one over AppState; tests give a fake.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/text/json.h"

namespace qm::desktop {

// The answer of one page command: its JSON value, or the one text the page shows.
struct CommandResult {
  bool ok = false;
  Json value;
  std::string error;
};

// A certificate the window trusts for one host name alone: the one the installer made for
// the user's own server on a bare address.
struct TrustedCertificate {
  std::string host;
  std::string pem_file;
};

// Called with each program event ("update://progress") and its payload; from any thread.
using ProgramEventSink = std::function<void(const std::string& event, const Json& payload)>;

class CommandHost {
 public:
  virtual ~CommandHost() = default;
  // True for the names of the commands the page may call.
  virtual bool has_command(const std::string& name) const = 0;
  // Runs the command on a thread of its own and returns at once; `done` is called exactly
  // once, on any thread.
  virtual void invoke(const std::string& name, Json args, std::function<void(CommandResult)> done) = 0;
  // Once, on the main thread, when the window exists: starts the start-up work and returns.
  virtual void setup() = 0;
  // On every way of quitting (exit request, exit, window destroyed): TERM to the engines,
  // no waiting. Safe to call more than once.
  virtual void quit() = 0;
  // Where program events go from now on.
  virtual void set_event_sink(ProgramEventSink sink) = 0;
  // The certificates the window trusts, each for its host alone; asked when the window is
  // built and after every command, so a server installed meanwhile is reached. None here.
  virtual std::vector<TrustedCertificate> trusted_certificates() const { return {}; }
};

}  // namespace qm::desktop
